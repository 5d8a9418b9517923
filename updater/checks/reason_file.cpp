// The pre-check's verdict file, created afresh for each run and never written through a link.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "updater/checks/pre_check.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

// The result file is a fixed name in the world-writable /tmp that root rewrites. Whatever
// is found there was not made by this run: it is removed (unlink never follows a link)
// and the file is then made anew by us, so no one else's file or link target is written.

int UPDTReasonFile::Remove() {
    created_ = false;
    if (::unlink(path_) == 0 || errno == ENOENT) {
        return 0;
    }
    // As remove() does: an empty directory at the name goes too.
    if ((errno == EISDIR || errno == EPERM) && (::rmdir(path_) == 0 || errno == ENOENT)) {
        return 0;
    }
    VLIBC_ERROR_SET(VLIBC_ERR_SYSTEM);
    return -1;
}

int UPDTReasonFile::Set(const char *key, const char *value) {
    if (!key || !value) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!created_) {
        // O_EXCL fails on anything already there, a dangling link included.
        const vlibc::UniqueFd fd(
            ::open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
            return -1;
        }
        created_ = true;
    }
    // Our own file in a sticky directory: no one else can swap it for a link now.
    return VLIBCFileSetKeyValue(path_, key, value, nullptr);
}
