/*
 * Variadic front end to VLIBCProcPopenv: path becomes argv[0], followed by the arguments up to the
 * first null pointer.
 */
#include <cstdarg>
#include <new>
#include <vector>

#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

FILE *VLIBCProcPopen(const char *path, const char *mode, ...) {
    if (!path || !mode) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    std::vector<char *> argv;
    va_list ap;
    va_start(ap, mode);
    bool built = true;
    try {
        argv.push_back(const_cast<char *>(path));
        while (const char *arg = va_arg(ap, const char *)) {
            argv.push_back(const_cast<char *>(arg));
        }
        argv.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        built = false;
    }
    va_end(ap);
    if (!built) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    // The vector only needs to live through this call, because the fork and exec both happen
    // inside VLIBCProcPopenv.
    return VLIBCProcPopenv(path, mode, argv.data());
}
