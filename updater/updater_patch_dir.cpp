#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "updater/updater.h"
#include "vlibc/vlibc_log.h"

int UPDTStartDirOpen(vlibc::UniqueFd &startDir) {
    startDir.reset(::open(".", O_RDONLY | O_CLOEXEC));
    if (!startDir) {
        const int e = errno;
        VLOG_ERR("fail to open current directory. errno=%d, %s", e, std::strerror(e));
        return UPDT_ERR_OPEN_CWD;
    }
    return 0;
}

void UPDTPatchDirDerive(const char *argv0, const char *targetVolume, char *out, int size) {
    if (!out || size <= 0) {
        return;
    }
    // The program sits in the patch directory: keep the word up to its last "/".
    const int limit = size < 256 ? size : 256;
    std::snprintf(out, static_cast<size_t>(limit), "%s", argv0 ? argv0 : "");
    char *slash = std::strrchr(out, '/');
    if (!slash) {
        // Found on the search path: the patch was extracted to the usual place.
        std::snprintf(out, static_cast<size_t>(size), "%s/upd@te", targetVolume);
    } else if (slash == out) {
        out[1] = '\0';  // "/updater" lives in "/", not in ""
    } else {
        *slash = '\0';
    }
}

int UPDTPatchDirEnter(UPDTRunSettings &s) {
    UPDTPatchDirDerive(s.argv0, s.targetVolume, s.patchDir, sizeof s.patchDir);
    if (::chdir(s.patchDir) != 0) {
        const int e = errno;
        VLOG_ERR("fail to chdir, errno = %d, %s", e, std::strerror(e));
        return UPDT_ERR_CHDIR;
    }
    // Later steps name patch files by this path, so a relative or cut one will not do.
    if (!::getcwd(s.patchDir, sizeof s.patchDir)) {
        const int e = errno;
        VLOG_ERR("fail to getcwd, errno = %d, %s", e, std::strerror(e));
        s.patchDir[0] = '\0';
        return UPDT_ERR_CHDIR;
    }
    return 0;
}
