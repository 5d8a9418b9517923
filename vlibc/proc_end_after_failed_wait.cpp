#include <cerrno>
#include <csignal>

#include <sys/wait.h>

#include "vlibc/vlibc_proc.h"

namespace {

// A killed child ends at once; a few more tries cover interruptions and passing faults.
constexpr int kReapAttempts = 8;

}  // namespace

int VLIBCProcEndAfterFailedWait(pid_t pid) {
    const int saved = errno;
    int end = -1;
    bool killed = false;
    for (int i = 0; i < kReapAttempts && end < 0; ++i) {
        int status = 0;
        // Blocking only once the child was killed: then the wait is short.
        const pid_t r = waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (r == pid) {
            end = VLIBC_CHILD_ENDED;
        } else if (r < 0 && errno == ECHILD) {
            end = killed ? VLIBC_CHILD_ENDED : VLIBC_CHILD_NOT_OURS;
        } else if (r == 0 && !killed) {
            killed = kill(pid, SIGKILL) == 0;
        }
    }
    errno = saved;
    return end;
}
