// Helpers of the boot tests: manifest lines computed here from the format's description
// (never by the code under test), files, images and a stand-in for the platform's cksum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace boottest {

// The POSIX cksum CRC of `data`: what "cksum -o 3" prints as its first word.
uint32_t PosixCrc(std::string_view data);

// A sample taken at `offset` (0 <= offset < size) of a non-empty regular file with
// `content`: the position a manifest stores (size + offset) and the sum of the bytes that
// are sampled once the offset is moved to keep four bytes inside the file.
struct Sample {
    int64_t position;
    int64_t sum;
};
Sample RegularSample(std::string_view content, int64_t offset);

// One manifest line: checksum, size, name, sample position, sample sum.
std::string Entry(std::string_view checksum, int64_t size, std::string_view name, int64_t position,
                  int64_t sum);
// The line of a regular file named `name` holding `content`, sampled at `offset`.
std::string RegularEntry(std::string_view name, std::string_view content, int64_t offset);

void WriteFile(const std::string &path, std::string_view content, unsigned mode = 0644);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);
// Names in `dir`, sorted.
std::vector<std::string> List(const std::string &dir);

// Runs `argv` (argv[0] is the program path) and waits. Throws std::runtime_error unless it
// exits with 0.
void Run(const std::vector<std::string> &argv);

// Creates a zero-filled image of `kib` KiB at `path`; with a non-empty `mkfs`, runs it
// with the image's path appended.
void MakeImage(const std::string &path, int kib, std::vector<std::string> mkfs);

// Inside a private root with tools (testsupport::RunInPrivateRootWithTools): the platform's
// checksum command at /usr/bin/cksum, accepting exactly "-o" "3" and a file that is not
// taken for an option. /usr is made private first, so that nothing mounted on it here can
// reach the host.
void InstallPlatformCksum();

}  // namespace boottest
