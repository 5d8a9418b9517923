/*
 * Appends to *list each section name in a bracketed-header file, the text between a line's first
 * '[' and last ']', and returns the list's count, or -1 on bad arguments, a failed open, an
 * oversized header or a failed append.
 */
#include <climits>
#include <cstdio>
#include <cstring>

#include "vlibc/file_line_reader.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr int kHeaderBufSize = 1024;

}  // namespace

int VLIBCFileEnumSection(const char *path, VLIBCStrList **list) {
    if (!list || !*list || !path) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFile file(std::fopen(path, "re"));
    if (!file) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    vlibc::LineReader line(file.get());
    while (line.Next()) {
        const size_t length = line.size();
        // Such a line cannot be judged through an int length; the file is not sane.
        if (length > INT_MAX) {
            return -1;
        }
        if (!VLIBCFileLineIsSection(line.data(), static_cast<int>(length))) {
            continue;
        }
        // A header of 1024 bytes or more leaves no room for its terminator and stops the whole
        // listing.
        if (length >= kHeaderBufSize) {
            return -1;
        }
        char header[kHeaderBufSize] = {};
        std::memcpy(header, line.data(), length);
        VLIBCStrTrimSpace(header, nullptr);
        char *open = std::strchr(header, '[');
        char *close = std::strrchr(header, ']');
        if (!open || !close || close < open) {
            continue;
        }
        *close = '\0';
        // For "[ main ]" the appended name is " main ", inner blanks kept.
        if (VLIBCListAppend(list, open + 1) < 0) {
            return -1;
        }
    }
    return (*list)->count;
}
