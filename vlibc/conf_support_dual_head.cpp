#include <cerrno>

#include <unistd.h>

#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {

int ComputeDualHead() {
    // A marker left by an earlier process wins over the defaults file until the next boot.
    // A marker that cannot be looked at is not taken for absent: the defaults file
    // answers then, and no marker is left over it.
    bool unknown = false;
    if (::access(VLIBC_DUALHEAD_MARKER, F_OK) == 0) {
        return 1;
    }
    unknown = errno != ENOENT;
    if (::access(VLIBC_NOT_DUALHEAD_MARKER, F_OK) == 0) {
        return 0;
    }
    unknown = unknown || errno != ENOENT;
    const int dual =
        VLIBCFileCheckKeyValue(VLIBC_PLATFORM_DEFAULTS, "support_dual_head", "yes", 0) == 1;
    const char *marker = dual ? VLIBC_DUALHEAD_MARKER : VLIBC_NOT_DUALHEAD_MARKER;
    if (unknown) {
        VLOG_ERR("Failed to read the markers of '%s'", marker);
        return dual;
    }
    // Without the marker later processes just read the defaults file again.
    if (VLIBCFileTouch(marker) < 0) {
        VLOG_ERR("Failed to touch '%s'", marker);
    }
    return dual;
}

}  // namespace

int VLIBCConfIsDualHead() {
    // Computed once per process; concurrent first callers wait for the one answer.
    static const int answer = ComputeDualHead();
    return answer;
}
