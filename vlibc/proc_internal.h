// Pieces shared by the proc_* units; not part of the library's interface.
#pragma once

#include <cstdio>
#include <list>

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace vlibc::proc {

// waitpid for `pid`, retried while interrupted. Same result as waitpid.
inline pid_t WaitRetry(pid_t pid, int *status) {
    pid_t waited;
    do {
        waited = waitpid(pid, status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

// VLIBCProcFork, except that when `stdout_fd` is not -1 the child's standard output
// becomes that descriptor before descriptors are closed, so the redirection survives
// VLIBC_FORK_CLOSE_FDS and overrides VLIBC_FORK_NULL_STDIO. Records like VLIBCProcFork.
pid_t ForkRedirect(int flags, int stdout_fd);

// Forks with `flags`, execs `path` with `argv` in the child (exit 255 when that fails)
// and waits for it. Exit status 0..255, or -1 when the child cannot be created or
// waited for or died by a signal. Records nothing of its own: callers record
// VLIBC_ERR_EXEC under their own name.
int RunAndWait(const char *path, int flags, char *const argv[], int stdout_fd);

// One stream of VLIBCProcPopenv and its child. The descriptor is kept beside the stream
// so that a forked child can close it without touching stdio.
struct PipeRecord {
    FILE *stream = nullptr;
    int fd = -1;
    pid_t pid = -1;
};
using PipeList = std::list<PipeRecord>;

// Holds the process-wide pipe list's lock for its lifetime. The lock is a spin lock
// that every forked child finds free.
class PipeListLock {
  public:
    PipeListLock();
    ~PipeListLock();
    PipeListLock(const PipeListLock &) = delete;
    PipeListLock &operator=(const PipeListLock &) = delete;
};

// Registered streams, newest first. Only with a PipeListLock held, or in a forked child.
PipeList &PipeRecords();

}  // namespace vlibc::proc
