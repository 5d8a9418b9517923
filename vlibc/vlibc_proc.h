// Running programs by path with an argument vector; never through a shell line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <sys/types.h>

enum VLIBCForkFlags : int {
    VLIBC_FORK_NULL_STDIO = 0x001,
    VLIBC_FORK_RELEASE_LOCKS = 0x002,
    VLIBC_FORK_CLOSE_FDS = 0x004,
    VLIBC_FORK_CLEAN_ENV = 0x008,
    VLIBC_FORK_CHDIR_ROOT = 0x010,
    VLIBC_FORK_SETSID = 0x020,
    VLIBC_FORK_DETACH = 0x040,
    VLIBC_FORK_RESET_PRIORITY = 0x080,
};

pid_t VLIBCProcFork(int flags);
// Arguments end with a null; the path doubles as argument 0.
int VLIBCProcExecl(const char *path, int flags, ...) __attribute__((sentinel));
int VLIBCProcRun(const char *path, const char *arg1, const char *arg2, const char *arg3,
                 const char *arg4);
pid_t VLIBCProcForkCloseIO();
// After a wait for the child `pid` failed: a child that may still run is killed and
// reaped, so nothing that depends on it (a restore over the files it writes) starts while
// it runs. It is killed only while a non-blocking wait proves it is still our unreaped
// child, so the id cannot belong to anybody else. Keeps errno. Returns
// VLIBC_CHILD_NOT_OURS when it was not ours to wait for (reaped elsewhere),
// VLIBC_CHILD_ENDED when it was reaped here, -1 when that could not be made sure of.
inline constexpr int VLIBC_CHILD_NOT_OURS = 0;
inline constexpr int VLIBC_CHILD_ENDED = 1;
int VLIBCProcEndAfterFailedWait(pid_t pid);
FILE *VLIBCProcPopenv(const char *path, const char *mode, char *const argv[]);
FILE *VLIBCProcPopen(const char *path, const char *mode, ...) __attribute__((sentinel));
int VLIBCProcPclose(FILE *stream);
char *VLIBCProcFgets(char *buf, int size, FILE *stream);
ssize_t VLIBCProcWrite(int fd, const void *buf, size_t length);

// Runs `path` with `args` (argument 0 is the path; `args` are arguments 1 onwards) like
// VLIBCProcExecl, except that when `stdout_fd` is not -1 the child's standard output is
// that descriptor (for the ">" and ">>" of command lines, opened by the caller). Exit
// status 0..255, or -1.
int VLIBCProcExecv(const char *path, int flags, const std::vector<std::string> &args,
                   int stdout_fd = -1);
