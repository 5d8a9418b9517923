// Opening a report file in /tmp as a plain file of our own, never through a link.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/report/report.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

int UPDTReportFileOpen(const char *path, int flags) {
    const int fd = VLIBCFileOwnedOpen(path, flags | O_CREAT, 0666);
    if (fd >= 0) {
        return fd;
    }
    const int err = errno;
    // Only a plain file with a single name, made by another user, is taken over. A link
    // or a FIFO stays refused: removing it would hand its maker a race for the name.
    const VLIBCLook look = VLIBCFileLook(path, VLIBCLookLinks::NoFollow);
    const struct stat &st = look.st;
    if (look.result != VLIBCLookResult::Present || !S_ISREG(st.st_mode) ||
        st.st_uid == ::geteuid() || st.st_nlink != 1) {
        errno = err;
        return -1;
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    // Exclusive and not through a link: whatever was planted again meanwhile is refused.
    const int own =
        ::open(path, (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (own < 0) {
        return -1;
    }
    VLOG_ERR("%s was a file of uid %u, replaced by our own", path,
             static_cast<unsigned>(st.st_uid));
    return own;
}
