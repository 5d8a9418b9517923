/*
 * Runs the shared boot manifest verifier on a build host by plugging in host-side pieces: an
 * in-memory scratch file, a writer of CRC reference lines, and a lookup from manifest keys to
 * patch file names. Each line's number, text and result code are collected into `lines`, with the
 * trailing newline dropped from the text. CodeText turns a result code into a four-digit hex value
 * and a short meaning.
 */
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/checksum_verify_with.h"
#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_error.h"

namespace vela::patchtool {

namespace {

// The reference line the platform's "cksum -o 3 PATH" would print.
int WriteChecksum(int fd, const std::string &path) {
    // Returns VLIBC_ERR_SYSTEM when the CRC cannot be computed and VLIBC_ERR_WRITE when the line
    // cannot be fully written.
    uint32_t crc = 0;
    uint64_t size = 0;
    if (!PosixCksumFile(path, crc, size)) {
        return VLIBC_ERR_SYSTEM;
    }
    const std::string line = std::to_string(crc) + " " + std::to_string(size) + " " + path + "\n";
    return WriteAll(fd, line) ? 0 : VLIBC_ERR_WRITE;
}

// An anonymous file: a build host's /tmp is not ours to write.
int OpenScratch() {
    // MFD_CLOEXEC keeps the descriptor from being inherited across exec.
    return ::memfd_create("cksum.tmp", MFD_CLOEXEC);
}

// A boot image whose patch file name differs from its manifest key ("vender" listed as
// "vendor", the name the boot partition gives it) is found under its patch file name.
std::string LocateListed(const char *dir, std::string_view name) {
    const std::string path = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    // The fallback applies only when the listed path is missing. If no image matches, the original
    // path is returned, so the verifier still reports that file.
    if (::lstat(path.c_str(), &st) != 0) {
        for (const BootImage &image : BootImages()) {
            if (image.key == name && image.file != image.key) {
                return std::string(dir) + "/" + image.file;
            }
        }
    }
    return path;
}

}  // namespace

int VerifyManifest(const std::string &dir, std::vector<LineVerdict> &lines) {
    // Clearing first keeps repeated calls from accumulating verdicts.
    lines.clear();
    boot::ManifestVerifier verifier{OpenScratch, WriteChecksum, LocateListed,
                                    [&lines](int number, std::string_view text, int rc) {
                                        if (!text.empty() && text.back() == '\n') {
                                            text.remove_suffix(1);
                                        }
                                        lines.push_back({number, std::string(text), rc});
                                        return true;
                                    }};
    return boot::ChecksumVerifyWith(dir.c_str(), verifier);
}

std::string CodeText(int code) {
    char hex[16];
    // The hex form is built up front, but code 0 returns "verified" without it. Any code not
    // listed, such as VLIBC_ERR_SYSTEM from WriteChecksum, gets the generic meaning.
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    std::string meaning;
    switch (code) {
        case 0:
            return "verified";
        case VLIBC_ERR_STAT:
            meaning = "the listed file does not exist";
            break;
        case VLIBC_ERR_OUT_OF_RANGE:
            meaning = "sample position smaller than the file";
            break;
        case VLIBC_ERR_OPEN:
            meaning = "cannot be opened";
            break;
        case VLIBC_ERR_READ:
            meaning = "cannot be read";
            break;
        case VLIBC_ERR_SEEK:
            meaning = "cannot seek to the sample";
            break;
        case VLIBC_ERR_MISMATCH:
            meaning = "malformed line or checksum, size or sample sum differ";
            break;
        default:
            meaning = "checksum cannot be computed";
            break;
    }
    return std::string(hex) + " " + meaning;
}

}  // namespace vela::patchtool
