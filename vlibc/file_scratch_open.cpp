#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {

// Somebody who keeps planting under the name wins only a failed open, never our data.
constexpr int kAttempts = 8;

// Takes away whatever stands at `path` without following it: a file, a link, a FIFO, a
// socket, or an empty directory.
bool RemoveName(const char *path) {
    if (::unlink(path) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno == EISDIR || errno == EPERM) {
        return ::rmdir(path) == 0 || errno == ENOENT;
    }
    return false;
}

}  // namespace

int VLIBCFileScratchOpen(const char *path, int flags, mode_t mode) {
    if (!path || !*path) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        errno = EINVAL;
        return -1;
    }
    // The file is always new and empty: truncating means nothing, and a name that exists
    // after our removal was planted by somebody else.
    const int openFlags = (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int i = 0; i < kAttempts; ++i) {
        if (!RemoveName(path)) {
            break;
        }
        const int fd = ::open(path, openFlags, mode);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int err = errno;
    VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
    errno = err;
    return -1;
}
