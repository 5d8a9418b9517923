#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "boot/scratch_file.h"

namespace vela::boot {

int OpenScratchFile(const char *path, int flags) {
    const int open_flags = flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path, open_flags, 0666);
    if (fd >= 0 || errno != ELOOP) {
        return fd;
    }
    // unlink removes the link itself, never its target. If another link appears before the
    // exclusive create, the open fails rather than follow it.
    if (::unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    return ::open(path, open_flags | O_EXCL, 0666);
}

}  // namespace vela::boot
