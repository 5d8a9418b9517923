// Entering the patch directory at the start of an update run, and keeping the way back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "updater/result.h"
#include "updater/run/run.h"
#include "updater/settings.h"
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
    const std::string_view word = argv0 ? argv0 : "";
    const size_t slash = word.rfind('/');
    if (slash == std::string_view::npos) {
        // Found on the search path: the patch was extracted to the usual place.
        std::snprintf(out, static_cast<size_t>(size), "%s/upd@te", targetVolume);
        return;
    }
    // "/updater" lives in "/", not in "".
    const size_t length = slash == 0 ? 1 : slash;
    const size_t limit = static_cast<size_t>(size < 256 ? size : 256);
    if (length >= limit) {
        // A directory cut to fit would be some other directory: leave none.
        out[0] = '\0';
        return;
    }
    std::memcpy(out, word.data(), length);
    out[length] = '\0';
}

int UPDTPatchDirEnter(UPDTRunSettings &s) {
    UPDTPatchDirDerive(s.argv0, s.targetVolume, s.patchDir, sizeof s.patchDir);
    if (s.patchDir[0] == '\0') {
        errno = ENAMETOOLONG;
    }
    if (s.patchDir[0] == '\0' || ::chdir(s.patchDir) != 0) {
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
