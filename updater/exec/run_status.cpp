// Running a helper command by path for its exit status, without logging.
#include "updater/exec/exec.h"

int UPDTRunStatus(const char *path, const std::vector<std::string> &args, int stdoutFd) {
    const int ret = VLIBCProcExecv(path, UPDT_EXEC_FLAGS, args, stdoutFd);
    // Not started, not waited for, or ended by a signal: a failure with a positive status,
    // so that callers that tell statuses from their own negative results stay apart.
    return ret < 0 ? 255 : ret;
}
