/*
 * Replaces every occurrence of from with to in the file at path, writing through AtomicRewrite so
 * the path names new content only after Commit; returns the replacement count, 0 when none occur,
 * or -1 with an error recorded.
 */
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vlibc/file_line_reader.h"
#include "vlibc/file_rewrite.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {
bool WriteAll(FILE *out, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}
}  // namespace

int VLIBCFileReplaceSubStr(const char *path, const char *from, const char *to) {
    // An empty pattern would match at the same position forever, so it is refused.
    if (!path || !from || !to || *from == '\0') {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFile in(std::fopen(path, "re"));
    if (!in) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    vlibc::AtomicRewrite rewrite;
    if (const int code = rewrite.Begin(path, in.get()); code != 0) {
        VLIBC_ERROR_SET(code);
        return -1;
    }
    FILE *out = rewrite.stream();

    const std::string_view pattern(from);
    const std::string_view replacement(to);
    int count = 0;
    // Lines are searched one at a time, so a match never spans two lines.
    vlibc::LineReader reader(in.get());
    while (reader.Next()) {
        std::string_view rest = reader.view();
        // Matches never overlap, and the inserted text is not searched again.
        for (size_t pos = rest.find(pattern); pos != std::string_view::npos;
             pos = rest.find(pattern)) {
            // Each early return lets the rewrite's destructor drop the temporary file, leaving the
            // old file untouched.
            if (!WriteAll(out, rest.substr(0, pos)) || !WriteAll(out, replacement)) {
                VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
                return -1;
            }
            // Example: line "aaa", pattern "aa", replacement "b" gives "ba" with one replacement.
            rest.remove_prefix(pos + pattern.size());
            ++count;
        }
        if (!WriteAll(out, rest)) {
            VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
            return -1;
        }
    }
    // A failed read is never "nothing to replace".
    if (reader.failed()) {
        VLIBC_ERROR_SET(VLIBC_ERR_READ);
        return -1;
    }
    // Nothing to replace: the old file stays, times included, and the copy is dropped.
    if (count == 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_NOT_FOUND);
        return 0;
    }
    if (const int code = rewrite.Commit(); code != 0) {
        VLIBC_ERROR_SET(code);
        return -1;
    }
    return count;
}
