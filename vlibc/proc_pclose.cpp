/*
 * Closes a stream opened by VLIBCProcPopenv and waits for its child, returning the raw wait
 * status, or 0 when no such child is left to wait for.
 */
#include <cerrno>

#include <sys/wait.h>

#include "vlibc/proc_internal.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

int VLIBCProcPclose(FILE *stream) {
    if (!stream) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Unlinked under the lock, freed after it at scope end.
    vlibc::proc::PipeList taken;
    pid_t pid = -1;
    {
        vlibc::proc::PipeListLock lock;
        auto &records = vlibc::proc::PipeRecords();
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (it->stream == stream) {
                // The stream is closed before the wait so the child sees end of file or a broken
                // pipe and can end.
                std::fclose(stream);
                pid = it->pid;
                // Splicing unlinks the record without allocating; its node is freed when taken
                // leaves scope, outside the lock.
                taken.splice(taken.begin(), records, it);
                break;
            }
        }
    }
    if (taken.empty()) {
        // Not one of ours: the caller still owns it, open.
        VLIBC_ERROR_SET(VLIBC_ERR_CHILD);
        return -1;
    }
    int status = 0;
    const pid_t waited = vlibc::proc::WaitRetry(pid, &status);
    if (waited < 0) {
        const bool noChild = errno == ECHILD;
        // This may kill a child still running; only ECHILD together with no child of ours counts
        // as success.
        if (VLIBCProcEndAfterFailedWait(pid) == VLIBC_CHILD_NOT_OURS && noChild) {
            return 0;
        }
        VLIBC_ERROR_SET(VLIBC_ERR_CHILD);
        return -1;
    }
    return status;
}
