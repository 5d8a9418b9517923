/*
 * 1 when path names a regular file, following links; else 0.
 */
#include <sys/stat.h>

#include "vlibc/vlibc_file.h"

int VLIBCFileIsRegular(const char *path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
