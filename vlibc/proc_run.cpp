#include "vlibc/vlibc_proc.h"

namespace {
// Null stdio, clean environment, working directory "/", new session, nice 0.
constexpr int kRunFlags = VLIBC_FORK_RESET_PRIORITY | VLIBC_FORK_SETSID | VLIBC_FORK_CHDIR_ROOT |
                          VLIBC_FORK_CLEAN_ENV | VLIBC_FORK_RELEASE_LOCKS | VLIBC_FORK_NULL_STDIO;
}  // namespace

int VLIBCProcRun(const char *path, const char *arg1, const char *arg2, const char *arg3,
                 const char *arg4) {
    // The argument list ends at the first null.
    return VLIBCProcExecl(path, kRunFlags, arg1, arg2, arg3, arg4, nullptr);
}
