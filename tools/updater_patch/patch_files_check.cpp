/*
 * Looks for patch files that make an update fail or leave the appliance unbootable, returning them
 * as findings. UpdaterProblems checks in order: presence and type through lstat, execute bits, an
 * open that refuses links, the ELF header via ElfProblem, then a full content scan for the usage
 * text via CarriesSignature. A missing execute bit is reported alongside later findings, while an
 * open or header failure ends the checks. EmptyBootFiles looks only for zero-byte regular files
 * among four fixed boot file names.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/updater_patch/patchtool.h"
#include "updater/cli/cli.h"
#include "vlibc/vlibc_raii.h"

namespace vela::patchtool {

namespace {

// The first line of the updater's usage text: every build of the program carries it.
constexpr std::string_view kUpdaterSignature = UPDT_USAGE_FIRST_LINE;

constexpr uint16_t kElfExecutable = 2;
constexpr uint16_t kElfShared = 3;  // a position-independent program
constexpr uint16_t kMachineX8664 = 62;

// What the first bytes of `fd` say about it as a program; empty for an x86-64 ELF program.
std::string ElfProblem(int fd) {
    // 20 bytes cover e_ident (16 bytes), then e_type at offsets 16-17 and e_machine at 18-19.
    unsigned char head[20] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got < 0) {
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    // Tested before the ELF magic so that a script gets its own message; two bytes are enough.
    if (got >= 2 && head[0] == '#' && head[1] == '!') {
        return "a script, not an x86-64 ELF program";
    }
    // A file shorter than 20 bytes fails here even with the ELF magic, so the reads of head below
    // stay within bytes actually read.
    if (got < static_cast<ssize_t>(sizeof head) || std::memcmp(head,
                                                               "\x7f"
                                                               "ELF",
                                                               4) != 0) {
        return "not an ELF program";
    }
    // Byte 4 is EI_CLASS (2 is 64-bit) and byte 5 is EI_DATA (1 is little-endian), as the ELF
    // standard defines them.
    if (head[4] != 2 || head[5] != 1) {
        return "an ELF file for another architecture (not 64-bit little-endian)";
    }
    // Assembled little-endian because byte 5 was just checked; bytes 0x3E 0x00 give 62.
    const auto type = static_cast<uint16_t>(head[16] | (head[17] << 8));
    const auto machine = static_cast<uint16_t>(head[18] | (head[19] << 8));
    if (machine != kMachineX8664) {
        return "an ELF file for another machine (e_machine " + std::to_string(machine) +
               ", not x86-64)";
    }
    if (type != kElfExecutable && type != kElfShared) {
        return "an x86-64 ELF file that is not a program (e_type " + std::to_string(type) + ")";
    }
    return "";
}

// Whether the file at `fd` carries the updater's usage text. Running a program taken from
// a patch on the build host is not safe, so it is recognised by its content instead.
bool CarriesSignature(int fd, bool &readable) {
    std::string window;
    char buf[64 * 1024];
    // pread takes an explicit offset, so the scan starts at byte 0 whatever the descriptor's
    // position.
    off_t at = 0;
    while (true) {
        const ssize_t got = ::pread(fd, buf, sizeof buf, at);
        if (got < 0) {
            readable = false;
            return false;
        }
        // End of file without a match: readable stays true, so the caller reports another program
        // rather than a read error.
        if (got == 0) {
            readable = true;
            return false;
        }
        at += got;
        // Keep the tail of the previous piece so that a text across two pieces is found.
        const size_t keep = std::min(window.size(), kUpdaterSignature.size() - 1);
        window.erase(0, window.size() - keep);
        window.append(buf, static_cast<size_t>(got));
        if (window.find(kUpdaterSignature) != std::string::npos) {
            readable = true;
            return true;
        }
    }
}

}  // namespace

std::vector<Finding> UpdaterProblems(const std::string &dir) {
    const std::string path = dir + "/updater";
    struct stat st {};
    // lstat so that a link named updater is reported as a link instead of judged by its target.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return {{Severity::kError, "updater-missing", "updater",
                     "missing: the patch's own updater program is what installs it; copy the "
                     "updater built for this release into the patch"}};
        }
        return {{Severity::kError, "updater-unreadable", "updater",
                 std::string("cannot be examined: ") + std::strerror(errno)}};
    }
    if (!S_ISREG(st.st_mode)) {
        return {{Severity::kError, "updater-type", "updater",
                 std::string(S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file") +
                     ": the caller runs the updater of the patch directory as a program; copy "
                     "the program itself into the patch"}};
    }
    std::vector<Finding> out;
    // No execute bit for owner, group or others; the finding is kept and checking goes on so every
    // problem shows at once.
    if ((st.st_mode & 0111) == 0) {
        char mode[8];
        // 07777 keeps the permission and setuid, setgid and sticky bits, dropping the type bits;
        // mode 0644 prints "0644".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        out.push_back({Severity::kError, "updater-not-executable", "updater",
                       std::string("mode ") + mode +
                           ", not executable: the caller cannot run it (\"Permission denied\", "
                           "exit 126) and nothing is installed; run chmod 755 on it"});
    }
    // O_NOFOLLOW makes the open fail if the path became a symbolic link after the lstat above.
    vlibc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        out.push_back({Severity::kError, "updater-unreadable", "updater",
                       std::string("cannot be read: ") + std::strerror(errno)});
        return out;
    }
    if (const std::string problem = ElfProblem(fd.get()); !problem.empty()) {
        out.push_back({Severity::kError, "updater-not-elf", "updater",
                       problem + ": the appliance (x86-64 Linux) cannot run it; copy the updater "
                                 "built for the appliance into the patch"});
        return out;
    }
    bool readable = true;
    // CarriesSignature sets readable on every return, telling a read error apart from a program
    // without the text.
    if (!CarriesSignature(fd.get(), readable)) {
        out.push_back({Severity::kError, readable ? "updater-not-updater" : "updater-unreadable",
                       "updater",
                       readable ? "an x86-64 program without the updater's usage text (\"" +
                                      std::string(kUpdaterSignature) +
                                      "\"): another program, which installs nothing and "
                                      "reports no result; copy the updater built for this "
                                      "release into the patch"
                                : std::string("cannot be read: ") + std::strerror(errno)});
    }
    return out;
}

std::vector<Finding> EmptyBootFiles(const std::string &dir) {
    std::vector<Finding> out;
    // Only these four names are checked, whatever the boot file table lists.
    for (const char *name : {"zImage", "rd.gz", "stage2", "grub.oldmodel"}) {
        struct stat st {};
        const std::string path = dir + "/" + name;
        // A missing or non-regular file is not reported here; only an existing regular file of
        // size 0.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            // Names starting with 's' or 'g' are stage2 and grub.oldmodel, the boot loaders;
            // zImage and rd.gz go on the boot partition.
            const bool loader = name[0] == 's' || name[0] == 'g';
            out.push_back({Severity::kError, "boot-image-empty", name,
                           std::string("0 bytes: the update installs it ") +
                               (loader ? "as the boot loader of the factory partition"
                                       : "on the boot partition") +
                               " and the appliance no longer boots; copy the real file into "
                               "the patch and run updater-patch build"});
        }
    }
    return out;
}

}  // namespace vela::patchtool
