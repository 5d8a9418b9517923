/*
 * Runs the program at path with a variadic argument list and waits for it, returning its exit
 * status or -1.
 */
#include <cstdarg>
#include <new>
#include <vector>

#include "vlibc/proc_internal.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

int VLIBCProcExecl(const char *path, int flags, ...) {
    if (!path) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The vector is built before the fork: the child of a threaded caller must not allocate.
    std::vector<const char *> argv;
    va_list ap;
    va_start(ap, flags);
    bool built = true;
    try {
        argv.push_back(path);
        // Arguments are read up to the first null pointer, so the caller must end the list with
        // one.
        while (const char *arg = va_arg(ap, const char *)) {
            argv.push_back(arg);
        }
        argv.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        built = false;
    }
    va_end(ap);
    // Running out of memory is recorded as an exec error, like a failed run.
    if (!built) {
        VLIBC_ERROR_SET(VLIBC_ERR_EXEC);
        return -1;
    }
    // execv does not modify the strings, so the cast only adapts the type; -1 leaves standard
    // output as it is.
    int result = vlibc::proc::RunAndWait(path, flags, const_cast<char *const *>(argv.data()), -1);
    if (result < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_EXEC);
        return -1;
    }
    return result;
}
