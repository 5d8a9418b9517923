/*
 * Computes manifest lines from the format alone, namely the POSIX CRC, the four-byte sample that
 * moves to stay inside the file, and the five-field line. It also offers file, process and image
 * helpers that throw std::runtime_error through Fail when something goes wrong. RegularEntry
 * combines the first three. Run carries out MakeImage's mkfs step. InstallPlatformCksum is meant
 * for a private root, where it covers /usr/bin/cksum with a script that forwards to the host's
 * command, bound under /opt/cksum.
 */
#include "tests/unit/boot/boot_test_util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/vlibc_raii.h"

namespace boottest {

namespace {

// Appends strerror(errno), so it must be called before anything else can change errno; callers
// with no system error set errno themselves first.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Holds the forwarding script and the mount point for the host's command, outside /usr.
constexpr char kCksumDir[] = "/opt/cksum";

// The stand-in refuses anything but the platform's calling form, so a call that would make
// the real command take the file for an option fails the test instead of passing by luck.
constexpr char kCksumScript[] = R"(#!/bin/sh
[ "$#" -eq 3 ] && [ "$1" = "-o" ] && [ "$2" = "3" ] || { echo "cksum: bad call" >&2; exit 64; }
case "$3" in -*) echo "cksum: unknown option $3" >&2; exit 64 ;; esac
exec /opt/cksum/gnu-cksum -- "$3"
)";

}  // namespace

// Worked case: 1000 bytes of data are followed by the length bytes 0xE8 and 0x03, and the loop
// stops once the shifted length is 0. Empty data feeds no byte at all, so the result is ~0, that
// is 4294967295.
uint32_t PosixCrc(std::string_view data) {
    // MSB-first CRC with polynomial 0x04C11DB7 over the data and then the length's bytes,
    // lowest first and only as many as it needs; the result is complemented.
    auto feed = [](uint32_t crc, unsigned char byte) {
        // The byte enters the top eight bits, and each of the eight shifts applies the polynomial
        // when the bit shifted out was set.
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
        }
        return crc;
    };
    uint32_t crc = 0;
    for (char c : data) {
        crc = feed(crc, static_cast<unsigned char>(c));
    }
    for (uint64_t length = data.size(); length != 0; length >>= 8) {
        crc = feed(crc, static_cast<unsigned char>(length & 0xFF));
    }
    return ~crc;
}

// The returned position keeps the caller's offset while the summed window may move. With size 1000
// and offset 500, it sums bytes 500 to 503 at position 1500. Offset 999 would end past the file
// (1002 >= 1000), so it moves back by four to 995. With size 2 and offset 1, the small-offset
// branch starts at 0, position 3.
Sample RegularSample(std::string_view content, int64_t offset) {
    const auto size = static_cast<int64_t>(content.size());
    int64_t at = offset;
    if (at + 3 >= size) {
        if (at <= 3) {
            at = size < 4 ? 0 : size - 4;
        } else {
            at -= 4;
        }
    }
    int64_t sum = 0;
    // The i < size bound cuts the window for content shorter than four bytes, so "ab" sums only
    // its two bytes.
    for (int64_t i = at; i < at + 4 && i < size; ++i) {
        sum += static_cast<unsigned char>(content[static_cast<size_t>(i)]);
    }
    return {size + offset, sum};
}

std::string Entry(std::string_view checksum, int64_t size, std::string_view name, int64_t position,
                  int64_t sum) {
    std::ostringstream line;
    line << checksum << ' ' << size << ' ' << name << ' ' << position << ' ' << sum << '\n';
    return line.str();
}

std::string RegularEntry(std::string_view name, std::string_view content, int64_t offset) {
    const Sample sample = RegularSample(content, offset);
    // The CRC goes in as its decimal text, the form cksum prints.
    return Entry(std::to_string(PosixCrc(content)), static_cast<int64_t>(content.size()), name,
                 sample.position, sample.sum);
}

void WriteFile(const std::string &path, std::string_view content, unsigned mode) {
    // The mode is set by chmod after writing, so it also applies to a file that already existed,
    // whose old mode opening would keep.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // The stream state is tested after close, so a failed open, write or final flush all end in
    // Fail.
    if (!out || ::chmod(path.c_str(), mode) != 0) {
        Fail("write " + path);
    }
}

// Nothing is thrown here: a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string &path) {
    struct stat st {};
    // lstat never follows a link, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> List(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorting makes the order independent of the directory's own listing order.
    std::sort(names.begin(), names.end());
    return names;
}

// posix_spawn does not search PATH, so argv[0] must be a path. The child's standard output goes to
// /dev/null while standard error is inherited.
void Run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        // posix_spawn takes char *const[]; the strings stay owned by argv and outlive the spawn
        // call.
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied there for Fail.
        errno = rc;
        Fail("spawn " + argv[0]);
    }
    int status = 0;
    // Retried on EINTR so that a signal does not leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Fail("wait for " + argv[0]);
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Cleared so the message does not carry an errno left over from an unrelated call.
        errno = 0;
        Fail(argv[0] + " failed");
    }
}

// mkfs is taken by value, so appending the path leaves the caller's vector unchanged.
void MakeImage(const std::string &path, int kib, std::vector<std::string> mkfs) {
    {
        // The inner scope closes the descriptor before mkfs opens the image. ftruncate to kib <<
        // 10 bytes gives the zero-filled size, for example 4096 KiB becomes 4194304 bytes.
        vlibc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kib) << 10) != 0) {
            Fail("create image " + path);
        }
    }
    if (!mkfs.empty()) {
        mkfs.push_back(path);
        Run(mkfs);
    }
}

// The empty file is needed because a bind mount needs an existing file as its mount point. The
// host command must be bound onto it before the script covers /usr/bin/cksum; in the other order,
// the first bind would pick up the script itself.
void InstallPlatformCksum() {
    const std::string dir = kCksumDir;
    const std::string real = dir + "/gnu-cksum";
    const std::string script = dir + "/cksum";
    std::filesystem::create_directories(dir);
    WriteFile(real, "");
    WriteFile(script, kCksumScript, 0755);
    if (::mount(nullptr, "/usr", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Fail("make /usr private");
    }
    // The host's GNU cksum prints the POSIX CRC, which "-o 3" selects on the platform.
    if (::mount("/usr/bin/cksum", real.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(script.c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0) {
        Fail("bind the cksum stand-in");
    }
}

}  // namespace boottest
