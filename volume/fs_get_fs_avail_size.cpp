/*
 * Gives the bytes free to unprivileged users on the filesystem holding a path, f_bavail blocks
 * times f_bsize, or 0 on any failure.
 */
#include <sys/vfs.h>

#include "vlibc/vlibc_log.h"
#include "volume/volume.h"

uint64_t FSGetFSAvailSize(const char *path) {
    if (!path) {
        ::syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (::statfs(path, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
