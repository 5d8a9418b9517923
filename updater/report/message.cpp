// Setting "extramsg" in the message file for the caller to show.
#include <fcntl.h>
#include <unistd.h>

#include "updater/report/report.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

// The message file is a fixed name in the world-writable /tmp: make sure it is a plain
// file of our own (creating it empty if missing) before the rewrite reads it, so that a
// planted link is neither followed nor copied, a planted FIFO cannot block us, and a file
// somebody else made (whose owner the rewrite would keep) is replaced by our own.
bool EnsurePlainFile(const char *path) {
    return vlibc::UniqueFd(UPDTReportFileOpen(path, O_RDONLY)).get() >= 0;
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
