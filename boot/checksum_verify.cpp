#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "boot/checksum_verify_with.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

// Manifest lines are read in pieces of at most this many characters.
constexpr int kLineBuffer = 512;

// Longest text of each entry field; a longer field runs on into the next one.
constexpr std::array<size_t, 5> kFieldLimits{15, 15, 255, 15, 15};
enum Field { kChecksum, kSize, kName, kPosition, kSum };
constexpr size_t kTagLimit = 15;
constexpr size_t kTotalLimit = 31;
constexpr std::string_view kTrailerTag = "Velacksum";

struct Totals {
    int64_t sizes = 0;
    int64_t positions = 0;
    int64_t sums = 0;
};

// The next field of `rest`: leading spaces and tabs skipped, then at most `limit`
// characters up to a space, tab, line feed or the end. Empty when no field is left.
std::string_view NextField(std::string_view &rest, size_t limit) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\n");
    if (end == std::string_view::npos) {
        end = rest.size();
    }
    if (end > limit) {
        end = limit;
    }
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

// Plain decimal digits only: a sign or any other character makes the line malformed.
bool ParseDecimal(std::string_view text, int64_t &value) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool AddTo(int64_t &total, int64_t value) {
    return !__builtin_add_overflow(total, value, &total);
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = VLIBCProcWrite(fd, text.data(), text.size());
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The checksum command takes a word starting with "-" for an option.
std::string AsOperand(const std::string &path) {
    return path.front() == '-' ? "./" + path : path;
}

// Copies the checksum command's output for `path` into `fd`. 0 or an error code.
int WriteCommandOutput(int fd, const std::string &path) {
    const std::string operand = AsOperand(path);
    FILE *pipe = VLIBCProcPopen(VELA_CKSUM_COMMAND, "r", "-o", "3", operand.c_str(), nullptr);
    if (!pipe) {
        return VLIBC_ERR_SYSTEM;
    }
    int rc = 0;
    char buf[kLineBuffer];
    while (VLIBCProcFgets(buf, sizeof buf, pipe)) {
        if (!WriteAll(fd, buf)) {
            rc = VLIBC_ERR_WRITE;
            break;
        }
    }
    const int status = VLIBCProcPclose(pipe);
    if (rc == 0 && status != 0) {
        rc = VLIBC_ERR_SYSTEM;
    }
    return rc;
}

// Writes to the scratch file what the listed file must show: the checksum command's
// output for content, a fixed line for devices, FIFOs and links.
int WriteReference(int fd, const std::string &path, const struct stat &st,
                   const vela::boot::ManifestVerifier &verifier) {
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return WriteAll(fd, "0 0\n") ? 0 : VLIBC_ERR_SYSTEM;
    }
    if (S_ISLNK(st.st_mode)) {
        return WriteAll(fd, "0 " + std::to_string(st.st_size) + "\n") ? 0 : VLIBC_ERR_SYSTEM;
    }
    return verifier.write_checksum(fd, path);
}

// The first line of the scratch file, read back through the descriptor that wrote it so
// that nobody can swap the file in between.
bool ReadFirstLine(int fd, std::string &line) {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return false;
    }
    line.clear();
    char buf[kLineBuffer];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        std::string_view piece(buf, static_cast<size_t>(n));
        const size_t newline = piece.find('\n');
        line.append(piece.substr(0, newline));
        if (newline != std::string_view::npos) {
            return true;
        }
    }
}

int VerifyEntry(const char *dir, std::string_view line, Totals &totals,
                const vela::boot::ManifestVerifier &verifier) {
    std::array<std::string_view, kFieldLimits.size()> fields;
    for (size_t i = 0; i < fields.size(); ++i) {
        fields[i] = NextField(line, kFieldLimits[i]);
        if (fields[i].empty()) {
            return VLIBC_ERR_MISMATCH;
        }
    }

    const std::string path = verifier.locate ? verifier.locate(dir, fields[kName])
                                             : std::string(dir) + "/" + std::string(fields[kName]);
    struct stat st {};
    // look-ok: a listed file that cannot be looked at, missing or not, fails the check
    if (::lstat(path.c_str(), &st) != 0) {
        return VLIBC_ERR_STAT;
    }

    vlibc::UniqueFd scratch(verifier.open_scratch());
    if (!scratch) {
        return VLIBC_ERR_SYSTEM;
    }
    if (int rc = WriteReference(scratch.get(), path, st, verifier); rc != 0) {
        return rc;
    }

    int64_t position = 0;
    if (!ParseDecimal(fields[kPosition], position) || !AddTo(totals.positions, position)) {
        return VLIBC_ERR_MISMATCH;
    }
    int64_t sum = 0;
    int64_t size = 0;
    if (int rc = VELACksumSample(path.c_str(), &position, &sum, &size); rc != 0) {
        return rc;
    }
    int64_t listed_sum = 0;
    int64_t listed_size = 0;
    if (!ParseDecimal(fields[kSum], listed_sum) || listed_sum != sum ||
        !ParseDecimal(fields[kSize], listed_size) || listed_size != size) {
        return VLIBC_ERR_MISMATCH;
    }
    if (!AddTo(totals.sums, sum)) {
        return VLIBC_ERR_MISMATCH;
    }

    std::string reference;
    if (!ReadFirstLine(scratch.get(), reference)) {
        return VLIBC_ERR_OPEN;
    }
    std::string_view words = reference;
    const std::string_view checksum = NextField(words, std::string_view::npos);
    const std::string_view checksum_size = NextField(words, std::string_view::npos);
    if (checksum != fields[kChecksum] || checksum_size != fields[kSize]) {
        return VLIBC_ERR_MISMATCH;
    }
    if (!AddTo(totals.sizes, size)) {
        return VLIBC_ERR_MISMATCH;
    }
    return 0;
}

// `text` follows the "#". The trailer ends verification either way.
int CheckTrailer(std::string_view text, const Totals &totals, bool verified) {
    if (NextField(text, kTagLimit) != kTrailerTag) {
        return VLIBC_ERR_MISMATCH;
    }
    for (int64_t expected : {totals.sizes, totals.positions, totals.sums}) {
        int64_t value = 0;
        if (!ParseDecimal(NextField(text, kTotalLimit), value) || value != expected) {
            return VLIBC_ERR_MISMATCH;
        }
    }
    return verified ? 0 : VLIBC_ERR_MISMATCH;
}

// Reports one line's result; true when verification goes on after a failure.
bool KeepGoing(const vela::boot::ManifestVerifier &verifier, int line_number, std::string_view line,
               int rc) {
    return verifier.on_line && verifier.on_line(line_number, line, rc) && rc != 0;
}

int Verify(const char *dir, const vela::boot::ManifestVerifier &verifier) {
    const std::string manifest = std::string(dir) + "/" + VELA_CHECKSUM_FILE;
    vlibc::UniqueFile stream(std::fopen(manifest.c_str(), "re"));
    if (!stream) {
        return VLIBC_ERR_OPEN;
    }
    Totals totals;
    bool verified = false;
    int first_failure = 0;
    int line_number = 0;
    char buf[kLineBuffer];
    for (;;) {
        if (!std::fgets(buf, sizeof buf, stream.get())) {
            // A read error is no proof that the rest of the manifest matches.
            if (std::ferror(stream.get())) {
                return VLIBC_ERR_READ;
            }
            if (first_failure != 0) {
                return first_failure;
            }
            return verified ? 0 : VLIBC_ERR_MISMATCH;
        }
        if (std::ferror(stream.get())) {
            return VLIBC_ERR_READ;
        }
        ++line_number;
        const std::string_view line(buf);
        int rc;
        if (line.empty() || line.front() == '\n') {
            rc = VLIBC_ERR_MISMATCH;
        } else if (line.front() == '#') {
            // Totals only mean something when every entry above verified.
            rc =
                first_failure != 0 ? first_failure : CheckTrailer(line.substr(1), totals, verified);
            if (first_failure == 0 && verifier.on_line) {
                verifier.on_line(line_number, line, rc);
            }
            return rc;
        } else {
            rc = VerifyEntry(dir, line, totals, verifier);
        }
        if (rc != 0) {
            if (first_failure == 0) {
                first_failure = rc;
            }
            if (!KeepGoing(verifier, line_number, line, rc)) {
                return first_failure;
            }
            continue;
        }
        if (verifier.on_line) {
            verifier.on_line(line_number, line, 0);
        }
        verified = true;
    }
}

int CommandChecksum(int fd, const std::string &path) {
    return WriteCommandOutput(fd, path);
}

// A new file of our own: nobody else can rewrite the reference line before it is read.
int OpenCommandScratch() {
    return VLIBCFileScratchOpen(VELA_CKSUM_TMP_FILE, O_RDWR, 0600);
}

}  // namespace

int VELAChecksumVerify(const char *dir) {
    if (!dir || !*dir) {
        return VLIBC_ERR_NO_ARGUMENT;
    }
    const vela::boot::ManifestVerifier verifier{OpenCommandScratch, CommandChecksum, {}, {}};
    return vela::boot::ChecksumVerifyWith(dir, verifier);
}

namespace vela::boot {

int ChecksumVerifyWith(const char *dir, const ManifestVerifier &verifier) {
    if (!dir || !*dir || !verifier.open_scratch || !verifier.write_checksum) {
        return VLIBC_ERR_NO_ARGUMENT;
    }
    try {
        return Verify(dir, verifier);
    } catch (const std::bad_alloc &) {
        return VLIBC_ERR_SYSTEM;
    }
}

}  // namespace vela::boot
