/*
 * Compares a key's value in a key=value file with expected, ignoring case: 1 on a match, 0 on a
 * mismatch or any read failure, fallback when the key is absent.
 */
#include <strings.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int fallback) {
    if (!path || !key || !expected) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // A value longer than 511 characters does not fit and yields 0.
    char value[512] = {};
    const int found = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (found < 0) {
        // Missing files and over-long values are routine for optional keys.
        VLOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed " VLIBC_ERR_FMT, key, VLIBC_ERR_ARGS);
        return 0;
    }
    if (found == 0) {
        return fallback;
    }
    return ::strcasecmp(value, expected) == 0 ? 1 : 0;
}
