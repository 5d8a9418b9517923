#include <cstdlib>
#include <cstring>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

int VLIBCFileLineKeyMatch(const char *line, const char *key) {
    if (!line || !key) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // Splitting writes into the text, so it works on its own copy of the line.
    const size_t length = std::strlen(line);
    vlibc::UniqueMalloc<char> work(static_cast<char *>(std::malloc(length + 1)));
    if (!work) {
        return 0;
    }
    // Only the very first character makes a comment.
    if (line[0] == '#' || line[0] == ';') {
        return 0;
    }
    std::memcpy(work.get(), line, length + 1);
    char *cursor = work.get();
    char *token = VLIBCStrSep(&cursor, "=");
    if (!token || VLIBCStrTrimSpace(token, nullptr) < 0) {
        return 0;
    }
    return std::strcmp(token, key) == 0 ? 1 : 0;
}
