// Whether the installed xz can decode with threads under a memory cap.
#include <string>

#include "updater/staging/staging.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {

// xz takes its options in order and stops at --version: one it does not know ends it with
// status 1 before --version is reached, one it knows is taken and --version ends it with 0.
// Nothing is read or written either way.
bool Probe() {
    const std::string option =
        "--memlimit-mt-decompress=" + std::to_string(UPDT_UNPACK_MEMORY_FLOOR);
    const int status = VLIBCProcExecv(UPDT_XZ_PATH, VLIBC_FORK_NULL_STDIO, {option, "--version"});
    if (status == 0) {
        VLOG_ERR("%s takes --memlimit-mt-decompress: threaded decode", UPDT_XZ_PATH);
        return true;
    }
    // The plain decode is what every release of xz does; only the speed is lost.
    if (status < 0) {
        VLOG_ERR("failed to run %s --version to learn its options: plain decode", UPDT_XZ_PATH);
    } else {
        VLOG_ERR("%s does not take --memlimit-mt-decompress (exit status %d): plain decode",
                 UPDT_XZ_PATH, status);
    }
    return false;
}

}  // namespace

bool UPDTXzThreadedDecode() {
    static const bool threaded = Probe();
    return threaded;
}
