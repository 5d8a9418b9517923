#include <cstring>
#include <functional>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

int VLIBCStrTrimSpace(char *src, char *dst) {
    if (!src) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t length = std::strlen(src);
    // A destination that starts inside the source would be overwritten before it is read.
    const std::less<const char *> before;
    if (dst && before(src, dst) && before(dst, src + length + 1)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!dst) {
        dst = src;
    }
    size_t begin = 0;
    size_t end = length;
    while (begin < end && IsBlank(src[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(src[end - 1])) {
        --end;
    }
    // Exactly one pair of quotes is removed; whatever they enclose is kept as written.
    if (end - begin >= 2 && src[begin] == '"' && src[end - 1] == '"') {
        ++begin;
        --end;
    }
    const size_t kept = end - begin;
    std::memmove(dst, src + begin, kept);
    dst[kept] = '\0';
    return static_cast<int>(kept);
}
