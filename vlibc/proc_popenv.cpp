#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/proc_internal.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

struct PipeMode {
    bool read = false;
    bool keep_cloexec = false;
    bool stdout_to_pipe = false;
    bool stderr_to_pipe = false;
};

// Letters in any order; exactly one of r and w; the later of B and E wins.
bool ParseMode(const char *mode, PipeMode &out) {
    bool has_r = false;
    bool has_w = false;
    char stderr_letter = '\0';
    for (const char *c = mode; *c; ++c) {
        switch (*c) {
            case 'r':
                has_r = true;
                break;
            case 'w':
                has_w = true;
                break;
            case 'e':
                out.keep_cloexec = true;
                break;
            case 'B':
            case 'E':
                stderr_letter = *c;
                break;
            default:
                return false;
        }
    }
    if (has_r == has_w) {
        return false;
    }
    out.read = has_r;
    out.stdout_to_pipe = has_r && stderr_letter != 'E';
    out.stderr_to_pipe = has_r && stderr_letter != '\0';
    return true;
}

// dup2 leaves close-on-exec set when the descriptor already is the target.
void MakeStd(int fd, int std_fd) {
    if (fd != std_fd) {
        dup2(fd, std_fd);
    } else if (fcntl(fd, F_SETFD, 0) < 0) {
        VLOG_ERR("fcntl failed, %m");
    }
}

[[noreturn]] void ExecChild(const PipeMode &mode, int child_end, const char *path,
                            char *const argv[]) {
    if (!mode.read) {
        MakeStd(child_end, STDIN_FILENO);
    } else {
        if (mode.stdout_to_pipe) {
            MakeStd(child_end, STDOUT_FILENO);
        }
        if (mode.stderr_to_pipe) {
            MakeStd(child_end, STDERR_FILENO);
        }
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        const bool to_null[3] = {mode.read, !mode.stdout_to_pipe, !mode.stderr_to_pipe};
        for (int std_fd = 0; std_fd <= 2; ++std_fd) {
            if (to_null[std_fd] && null_fd != std_fd) {
                dup2(null_fd, std_fd);
            }
        }
        if (null_fd > 2) {
            close(null_fd);
        }
    }
    // The parent's other pipes lost close-on-exec; without this a long-lived child would
    // keep them open and their readers would never see end of file. No lock here: the
    // parent held it across the fork, so the list is whole.
    for (const vlibc::proc::PipeRecord &record : vlibc::proc::PipeRecords()) {
        if (record.fd > 2) {
            close(record.fd);
        }
    }
    execv(path, argv);
    _exit(127);
}

}  // namespace

FILE *VLIBCProcPopenv(const char *path, const char *mode, char *const argv[]) {
    PipeMode pipe_mode;
    if (!path || !mode || !argv || !ParseMode(mode, pipe_mode)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_SYSTEM);
        return nullptr;
    }
    vlibc::UniqueFd read_end(fds[0]);
    vlibc::UniqueFd write_end(fds[1]);
    vlibc::UniqueFd &child_end = pipe_mode.read ? write_end : read_end;
    vlibc::UniqueFd &caller_end = pipe_mode.read ? read_end : write_end;

    // The record is allocated now and spliced into the list later, which cannot fail.
    vlibc::proc::PipeList pending;
    try {
        pending.emplace_back();
    } catch (const std::bad_alloc &) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    vlibc::proc::PipeRecord &record = pending.front();

    pid_t pid;
    {
        vlibc::proc::PipeListLock lock;
        pid = fork();
        if (pid == 0) {
            ExecChild(pipe_mode, child_end.get(), path, argv);
        }
    }
    record.pid = pid;
    child_end.reset();
    if (pid < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_FORK);
        return nullptr;
    }
    if (!pipe_mode.keep_cloexec && fcntl(caller_end.get(), F_SETFD, 0) < 0) {
        VLOG_ERR("fcntl failed, %m");
    }
    FILE *stream = fdopen(caller_end.get(), pipe_mode.read ? "r" : "w");
    if (!stream) {
        // Closing our end first lets the child see end of file or a broken pipe and
        // end, so that it can be waited for rather than left behind.
        caller_end.reset();
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return nullptr;
    }
    record.stream = stream;
    record.fd = caller_end.release();
    vlibc::proc::PipeListLock lock;
    auto &records = vlibc::proc::PipeRecords();
    records.splice(records.begin(), pending);
    return stream;
}
