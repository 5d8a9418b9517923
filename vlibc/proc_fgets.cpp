/*
 * Reads a line like fgets, retrying up to three times when a read is interrupted, and always
 * leaves errno as the caller had it.
 */
#include <cerrno>

#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {
constexpr int kAttempts = 3;
}  // namespace

char *VLIBCProcFgets(char *buf, int size, FILE *stream) {
    const int saved_errno = errno;
    if (!buf || size < 1 || !stream) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        errno = saved_errno;
        return nullptr;
    }
    char *result = nullptr;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Clearing errno first tells an interruption apart from a stale value.
        errno = 0;
        result = std::fgets(buf, size, stream);
        if (result || errno != EINTR) {
            break;
        }
    }
    errno = saved_errno;
    return result;
}
