#include <new>
#include <string>
#include <vector>

#include <fcntl.h>

#include "boot/checksum.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr char kGrep[] = "/bin/grep";
// Standard output is the target; nothing else of ours reaches grep.
constexpr int kGrepFlags = VLIBC_FORK_NULL_STDIO | VLIBC_FORK_CLOSE_FDS | VLIBC_FORK_CLEAN_ENV;

// A replaced target is always a new file of ours. One to add to must be the regular file
// of ours that holds the lines collected so far: when it is gone or was swapped for
// something else, starting a new file would lose those lines without a word, so that
// fails instead.
int OpenTarget(const char *target, int mode) {
    if (mode == VELA_CKSUM_EXTRACT_APPEND) {
        return VLIBCFileOwnedOpen(target, O_WRONLY | O_APPEND, 0);
    }
    return VLIBCFileScratchOpen(target, O_WRONLY | O_APPEND, 0600);
}

}  // namespace

int VELAChecksumExtract(const char *key, const char *manifest, const char *target, int mode) {
    // An empty key would match every line.
    if (!key || !*key || !manifest || !*manifest || !target || !*target ||
        (mode != VELA_CKSUM_EXTRACT_APPEND && mode != VELA_CKSUM_EXTRACT_REPLACE)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFd out(OpenTarget(target, mode));
    if (!out) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    try {
        // "-e" keeps a key that starts with "-" a pattern, "--" does the same for the file.
        const std::vector<std::string> args{"-i", "-e", key, "--", manifest};
        return VLIBCProcExecv(kGrep, kGrepFlags, args, out.get());
    } catch (const std::bad_alloc &) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
}
