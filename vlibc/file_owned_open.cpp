#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

int VLIBCFileOwnedOpen(const char *path, int flags, mode_t mode) {
    if (!path || !*path) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        errno = EINVAL;
        return -1;
    }
    // Non-blocking so that a FIFO under the name cannot hold us; no truncation before the
    // file is known to be ours.
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    vlibc::UniqueFd fd(::open(path, openFlags, mode));
    if (!fd) {
        const int err = errno;
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        errno = err;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        VLIBC_ERROR_SET(VLIBC_ERR_STAT);
        errno = err;
        return -1;
    }
    // A second name (a hard link) could make a write here land in some other file.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        errno = EPERM;
        return -1;
    }
    // Blocking again from here on, as the caller asked.
    if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0 ||
        ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0)) {
        const int err = errno;
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        errno = err;
        return -1;
    }
    return fd.release();
}
