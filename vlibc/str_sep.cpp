#include <cstring>

#include "vlibc/vlibc_file.h"

char *VLIBCStrSep(char **cursor, const char *delims) {
    if (!cursor || !*cursor || !delims) {
        return nullptr;
    }
    // Runs of delimiters give empty tokens; callers only want the words between them.
    while (char *token = strsep(cursor, delims)) {
        if (*token != '\0') {
            return token;
        }
    }
    return nullptr;
}
