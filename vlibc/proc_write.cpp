/*
 * Writes a buffer to a descriptor through write(), trying up to three times while a signal
 * interrupts it, and gives errno back as the caller had it.
 */
#include <cerrno>

#include <unistd.h>

#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {
constexpr int kAttempts = 3;
}  // namespace

ssize_t VLIBCProcWrite(int fd, const void *buf, size_t length) {
    const int saved_errno = errno;
    if (!buf || length == 0 || fd < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        errno = saved_errno;
        return -1;
    }
    ssize_t result = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        errno = 0;
        // A partial write is the caller's to finish.
        result = write(fd, buf, length);
        // A byte count, or a failure other than EINTR, ends the loop; a third EINTR returns -1.
        if (result != -1 || errno != EINTR) {
            break;
        }
    }
    errno = saved_errno;
    return result;
}
