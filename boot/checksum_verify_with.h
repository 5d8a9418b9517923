// The manifest verifier with its two outside dependencies made replaceable: where an
// entry's reference line is kept, and what produces the checksum of a file. The updater
// uses the platform's checksum command and "/tmp/cksum.tmp" (VELAChecksumVerify); tools
// that judge a patch on a build host pass their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vela::boot {

struct ManifestVerifier {
    // Opens, empty, the scratch file that receives one entry's reference line: a
    // read-write descriptor, or -1.
    std::function<int()> open_scratch;
    // Writes into `fd` what the checksum command prints for the regular file `path`
    // ("CHECKSUM SIZE NAME" lines). 0, or a VLIBC_ERR_* code.
    std::function<int(int fd, const std::string &path)> write_checksum;
    // Optional: the path of the file a line names in `dir` (default: dir + "/" + name).
    std::function<std::string(const char *dir, std::string_view name)> locate;
    // Optional: told the result of each line read (1-based number, the text with its line
    // feed, 0 or the code). For a failed line, answering true goes on with the next line;
    // the result is still the first failure's code, and a trailer after a failure is
    // neither checked nor reported.
    std::function<bool(int line_number, std::string_view line, int rc)> on_line;
};

// Verifies "checksum.vela" in `dir` exactly as VELAChecksumVerify does, through
// `verifier`. 0, or the first failure's code.
int ChecksumVerifyWith(const char *dir, const ManifestVerifier &verifier);

}  // namespace vela::boot
