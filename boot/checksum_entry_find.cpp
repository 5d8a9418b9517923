/*
 * Finds the manifest line whose third blank-separated field equals the name, passing over lines
 * starting with "#", and copies its first two fields into the caller's entry. It returns 1 for a
 * match, 0 at end of file without one, and -1 with the error set for bad arguments or an open or
 * read failure.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "boot/checksum.h"
#include "vlibc/file_line_reader.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr std::string_view kBlanks = " \t\n";

// The next blank-separated field of `rest`, or an empty view when there is none.
std::string_view NextField(std::string_view &rest) {
    const size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    // An npos from find_first_of means the field runs to the end of the line; min turns it into
    // rest.size().
    const size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

bool CopyField(std::string_view field, char (&out)[VELA_CKSUM_FIELD_SIZE]) {
    // A field as long as the buffer is refused, since one byte must stay free for the terminating
    // zero.
    if (field.empty() || field.size() >= sizeof out) {
        return false;
    }
    std::memcpy(out, field.data(), field.size());
    out[field.size()] = '\0';
    return true;
}

}  // namespace

int VELAChecksumEntryFind(const char *manifest, const char *name, VELAChecksumEntry *entry) {
    if (!manifest || !*manifest || !name || !*name) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFile in(std::fopen(manifest, "re"));
    if (!in) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    vlibc::LineReader reader(in.get());
    while (reader.Next()) {
        std::string_view rest = reader.view();
        if (rest.starts_with('#')) {
            continue;
        }
        const std::string_view checksum = NextField(rest);
        const std::string_view size = NextField(rest);
        if (NextField(rest) != name) {
            continue;
        }
        if (entry) {
            VELAChecksumEntry found{};
            if (!CopyField(checksum, found.checksum) || !CopyField(size, found.size)) {
                // A matching line with a field that is empty or does not fit is passed over, so a
                // later line with the same name can still match.
                continue;
            }
            *entry = found;
        }
        return 1;
    }
    if (reader.failed()) {
        VLIBC_ERROR_SET(VLIBC_ERR_READ);
        return -1;
    }
    return 0;
}
