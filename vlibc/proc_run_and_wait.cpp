#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/proc_internal.h"
#include "vlibc/vlibc_proc.h"

namespace {

// While SIGCHLD is ignored or carries SA_NOCLDWAIT the kernel reaps children itself and
// their status is lost; make it waitable for the duration of one run, then put back
// exactly what the caller had.
class WaitableChildren {
  public:
    WaitableChildren() {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0) {
            return;
        }
        const bool ignored = !(saved_.sa_flags & SA_SIGINFO) && saved_.sa_handler == SIG_IGN;
        if (!(saved_.sa_flags & SA_NOCLDWAIT) && !ignored) {
            return;
        }
        struct sigaction waitable = saved_;
        waitable.sa_flags &= ~SA_NOCLDWAIT;
        if (ignored) {
            waitable.sa_handler = SIG_DFL;
        }
        changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
    }
    ~WaitableChildren() {
        if (changed_) {
            sigaction(SIGCHLD, &saved_, nullptr);
        }
    }
    WaitableChildren(const WaitableChildren &) = delete;
    WaitableChildren &operator=(const WaitableChildren &) = delete;

  private:
    struct sigaction saved_ = {};
    bool changed_ = false;
};

}  // namespace

namespace vlibc::proc {

int RunAndWait(const char *path, int flags, char *const argv[], int stdout_fd) {
    WaitableChildren waitable;
    pid_t pid = ForkRedirect(flags, stdout_fd);
    if (pid == 0) {
        execv(path, argv);
        _exit(255);
    }
    if (pid < 0) {
        return -1;
    }
    if (flags & VLIBC_FORK_DETACH) {
        // The program runs in a grandchild that is no longer ours to wait for; the
        // intermediate child was waited for and exited cleanly.
        return 0;
    }
    int status = 0;
    const pid_t waited = vlibc::proc::WaitRetry(pid, &status);
    if (waited < 0) {
        // Reaped elsewhere (a SIGCHLD handler of the caller): nothing runs any more, the
        // status is gone. Any other failure leaves a child that may still be running.
        const bool noChild = errno == ECHILD;
        const int end = VLIBCProcEndAfterFailedWait(pid);
        return noChild && end == VLIBC_CHILD_NOT_OURS ? 0 : -1;
    }
    if (!WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace vlibc::proc
