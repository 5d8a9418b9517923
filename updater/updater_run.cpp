#include <unistd.h>

#include "updater/updater.h"
#include "updater/updater_report.h"
#include "vlibc/vlibc_log.h"

// The update run: for now it enters the patch directory and stops there, reporting a
// failure to enter like a real run would; the phases after it plug in here.
int UPDTUpdateRun(UPDTRunSettings &s) {
    vlibc::UniqueFd startDir;
    int result = UPDTStartDirOpen(startDir);
    if (result == 0) {
        result = UPDTPatchDirEnter(s);
    }
    if (startDir && ::fchdir(startDir.get()) != 0) {
        result = UPDT_ERR_RESTORE_CWD;
    }
    if (result != 0) {
        UPDTReportFailure(UPDT_PHASE_ANALYSE, result);
        return result;
    }
    VLOG_ERR("the update run is not available in this build; nothing was installed");
    return -1;
}
