#include <climits>
#include <cstdio>
#include <cstring>

#include "vlibc/file_line_reader.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags) {
    if (!path || !key || flags < 0 || (!buf && size != 0)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFile file(std::fopen(path, "re"));
    if (!file) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }

    bool found = false;
    bool fits = false;
    size_t needed = 0;  // value length plus its terminating zero
    vlibc::LineReader reader(file.get());
    while (reader.Next()) {
        if (!VLIBCFileLineKeyMatch(reader.data(), key)) {
            continue;
        }
        // The first line that names the key decides, even when it carries no value.
        char *cursor = reader.data();
        VLIBCStrSep(&cursor, "=");
        char *value = VLIBCStrSep(&cursor, "\n");
        if (value) {
            found = true;
            needed = static_cast<size_t>(VLIBCStrTrimSpace(value, nullptr)) + 1;
            fits = size > 0 && needed <= static_cast<size_t>(size);
            if (buf && fits) {
                std::memcpy(buf, value, needed);
            }
        }
        break;
    }
    // A read that failed before the key turned up says nothing about whether it is there.
    if (!found && reader.failed()) {
        VLIBC_ERROR_SET(VLIBC_ERR_READ);
        return -1;
    }
    file.reset();

    if (found && ((buf && !fits) || needed > INT_MAX)) {
        VLIBC_ERROR_SET(VLIBC_ERR_VALUE_TOO_LONG);
        return -1;
    }
    if (found) {
        return static_cast<int>(needed);
    }
    VLIBC_ERROR_SET(VLIBC_ERR_NOT_FOUND);
    return 0;
}
