// Running a helper command by path and logging its failure.
#include "updater/exec/exec.h"
#include "vlibc/vlibc_log.h"

int UPDTExecute(const char *path, const std::vector<std::string> &args, int stdoutFd) {
    if (!path || !*path) {
        return -1;
    }
    const int ret = VLIBCProcExecv(path, UPDT_EXEC_FLAGS, args, stdoutFd);
    if (ret == 0) {
        return 0;
    }
    VLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
             UPDTCommandText(path, args).c_str(), ret);
    return -1;
}
