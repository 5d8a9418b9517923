#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/proc_internal.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {

// The child's environment after VLIBC_FORK_CLEAN_ENV: PATH only. Pointing environ at
// this array avoids allocating in the child, where another thread of the parent may
// have held the allocator's lock at the fork.
char *g_clean_env[2];

void KeepOnlyPath() {
    char *path_entry = nullptr;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "PATH=", 5) == 0) {
            path_entry = *entry;
            break;
        }
    }
    g_clean_env[0] = path_entry;
    g_clean_env[1] = nullptr;
    environ = g_clean_env;
}

// /dev/null onto the standard descriptors, standard output only when it is not
// already redirected. Nothing changes when /dev/null cannot be opened.
void NullStdio(bool keep_stdout) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        return;
    }
    for (int std_fd = 0; std_fd <= 2; ++std_fd) {
        if (std_fd == STDOUT_FILENO && keep_stdout) {
            continue;
        }
        if (null_fd != std_fd) {
            dup2(null_fd, std_fd);
        }
    }
    if (null_fd > 2) {
        close(null_fd);
    }
}

void CloseFromThree() {
    if (close_range(3, ~0U, 0) == 0) {
        return;
    }
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd) {
        close(static_cast<int>(fd));
    }
}

// Parent side of VLIBC_FORK_DETACH: the intermediate child exits at once.
pid_t WaitIntermediate(pid_t pid) {
    int status = 0;
    const pid_t waited = vlibc::proc::WaitRetry(pid, &status);
    if (waited < 0) {
        // Already reaped, e.g. with SIGCHLD ignored: it exits with 0 unless fork failed.
        const bool noChild = errno == ECHILD;
        const int end = VLIBCProcEndAfterFailedWait(pid);
        return noChild && end == VLIBC_CHILD_NOT_OURS ? 1 : -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // namespace

namespace vlibc::proc {

pid_t ForkRedirect(int flags, int stdout_fd) {
    // Buffered output would otherwise be written once by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_FORK);
        return -1;
    }
    if (pid > 0) {
        return (flags & VLIBC_FORK_DETACH) ? WaitIntermediate(pid) : pid;
    }

    if (flags & VLIBC_FORK_RESET_PRIORITY) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & VLIBC_FORK_CLEAN_ENV) {
        KeepOnlyPath();
    }
    const bool redirect = stdout_fd >= 0;
    if (redirect) {
        // Before /dev/null is put on 0 and 2, in case the caller's descriptor is one of them.
        if (stdout_fd == STDOUT_FILENO) {
            fcntl(stdout_fd, F_SETFD, 0);
        } else if (dup2(stdout_fd, STDOUT_FILENO) < 0) {
            _exit(255);
        }
    }
    if (flags & VLIBC_FORK_NULL_STDIO) {
        NullStdio(redirect);
    }
    if (flags & VLIBC_FORK_CLOSE_FDS) {
        CloseFromThree();
    }
    if (flags & VLIBC_FORK_DETACH) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            VLOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (grandchild > 0) {
            _exit(0);
        }
        usleep(1);
    }
    if (flags & VLIBC_FORK_SETSID) {
        setsid();
    }
    if (flags & VLIBC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // Nothing to report to: the child goes on where it is.
        }
    }
    return 0;
}

}  // namespace vlibc::proc

pid_t VLIBCProcFork(int flags) {
    return vlibc::proc::ForkRedirect(flags, -1);
}
