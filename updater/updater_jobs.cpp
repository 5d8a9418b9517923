#include "updater/updater.h"
#include "vlibc/vlibc_log.h"

// Side jobs whose work lives in other modules. Until a module is in the build its job
// refuses with one clear line: a job that did nothing must never exit 0.

int UPDTChecksOnly(UPDTRunSettings &) {
    VLOG_ERR("the compatibility checks (-p) are not available in this build");
    return -1;
}
