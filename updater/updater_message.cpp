#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/updater_report.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

// The message file is a fixed name in the world-writable /tmp: make sure it is a plain
// file (creating it empty if missing) before the rewrite reads it, so that a planted
// symbolic link is neither followed nor copied (and a planted FIFO cannot block us).
bool EnsurePlainFile(const char *path) {
    vlibc::UniqueFd fd(
        ::open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) {
        return false;
    }
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int UPDTMessageSetIn(const char *path, const char *text) {
    if (!path || !text) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!EnsurePlainFile(path)) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    return VLIBCFileSetKeyValue(path, UPDT_MESSAGE_KEY, text, "%s=\"%s\"\n");
}

int UPDTMessageSet(const char *text) {
    return UPDTMessageSetIn(UPDT_MESSAGE_FILE, text);
}
