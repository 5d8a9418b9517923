// The -k job: the pre-hook or post-hook table run against the installed build.
#include "updater/cli/hook.h"

#include <cerrno>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {

// Read by InstalledBuild for its "buildnumber" key.
constexpr const char *kVersionFile = "/etc.defaults/VERSION";

int NoOp() {
    return 0;
}

// Fixed at build time; a release that needs a fix-up step adds it here.
constexpr UPDTHookEntry kPreHooks[] = {
    {0, NoOp, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};
constexpr UPDTHookEntry kPostHooks[] = {
    {0, NoOp, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

// When the key cannot be read, the buffer is emptied, so strtol yields 0. With build 0, no
// versioned entry is skipped in UPDTHookExec.
int InstalledBuild() {
    char buf[16] = {};
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", buf, sizeof buf, 0) <= 0) {
        VLOG_ERR("Failed to get buildnum from %s", kVersionFile);
        buf[0] = '\0';
    }
    return static_cast<int>(std::strtol(buf, nullptr, 10));
}

}  // namespace

int UPDTHookRunAction(UPDTHookAction action) {
    if (!action) {
        VLOG_ERR("bad parameter");
        return -1;
    }
    const pid_t pid = VLIBCProcForkCloseIO();
    if (pid < 0) {
        VLOG_ERR("fork failed");
        return -1;
    }
    if (pid == 0) {
        ::_exit(action());
    }
    // waitpid is retried only when interrupted by a signal. Any other failure leaves the loop with
    // a negative value.
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        return 0;
    }
    // A step that crashed has failed; its status byte alone would read as success.
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    // For a normal exit this is the child's exit code. For example, a status of 0x0300 gives 3.
    return (status >> 8) & 0xff;
}

int UPDTHookExec(const UPDTHookEntry *entry, int build) {
    if (!entry) {
        VLOG_ERR("bad parameter");
        return -1;
    }
    // An entry runs when its version is at least the build. With version 40000, build 40000 runs
    // it and build 40001 skips it.
    if (entry->version != 0) {
        if (entry->version < static_cast<uint32_t>(build)) {
            return 0;
        }
        VLOG_ERR("execute hook action for version: %d", static_cast<int>(entry->version));
    }
    const int result = UPDTHookRunAction(entry->action);
    if (result != 0) {
        VLOG_ERR("failed to execute action: %d", static_cast<int>(entry->version));
        return result;
    }
    return 0;
}

int UPDTRunHookTable(const UPDTHookEntry *table, bool pre) {
    const int build = InstalledBuild();
    // The walk ends at the first entry without an action. A null table runs nothing and returns 0.
    for (const UPDTHookEntry *entry = table; entry && entry->action; ++entry) {
        const int result = UPDTHookExec(entry, build);
        if (result == 0) {
            continue;
        }
        // Only a failing hard pre-hook stops the walk. A soft pre-hook failure is passed over
        // silently, and a post-hook failure is only logged.
        if (pre) {
            if (entry->type == UPDT_HOOK_HARD) {
                VLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        } else {
            VLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(entry->version),
                     result);
        }
    }
    return 0;
}

int UPDTRunHooks(int pre) {
    // Any value other than 1, such as 0 or 2, selects the post-hook table.
    return UPDTRunHookTable(pre == 1 ? kPreHooks : kPostHooks, pre == 1);
}
