#include <fcntl.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

int VLIBCFileTouch(const char *path) {
    if (!path) {
        VLOG_ERR("Bad parameters");
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // An existing file keeps its content and its times.
    if (VLIBCFileIsRegular(path)) {
        return 0;
    }
    // Markers are fixed names in /tmp created by root: a link planted under such a name is
    // refused rather than followed to create or truncate its target, and a FIFO without a
    // reader is refused rather than waited on.
    vlibc::UniqueFd fd(
        ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) {
        VLOG_ERR("file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
