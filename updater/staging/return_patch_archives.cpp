// Moving staged archives back into the patch after a failed run, so that a rerun finds it whole.
#include <cstring>
#include <cerrno>
#include <iterator>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "updater/exec/exec.h"
#include "updater/settings.h"
#include "updater/staging/staging.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_file.h"

namespace {

// Joins the run's patch directory and `name` with a slash; the settings are read again at each
// call.
std::string InPatch(const char *name) {
    return std::string(g_runSettings.patchDir) + "/" + name;
}

std::string OnVolume(const char *name) {
    return std::string(g_runSettings.targetVolume) + "/" + name;
}

}  // namespace

// Bit i stands for UPDT_PATCH_ARCHIVES[i]. The look does not follow links, so a link left at a
// name counts as present.
unsigned UPDTPatchArchivesPresent() {
    unsigned present = 0;
    try {
        for (size_t i = 0; i < std::size(UPDT_PATCH_ARCHIVES); ++i) {
            const std::string path = InPatch(UPDT_PATCH_ARCHIVES[i].source);
            if (VLIBCFileLook(path.c_str(), VLIBCLookLinks::NoFollow).result ==
                VLIBCLookResult::Present) {
                // For example, with only "indexdb.txz" in the patch, entry 1 gives 0b010, that is
                // 2.
                present |= 1U << i;
            }
        }
    } catch (const std::bad_alloc &) {
        // Out of memory reports nothing as present, so a later return moves nothing.
        return 0;
    }
    return present;
}

// An entry is moved back only when its bit is set, its patch name is free and its staged name is
// present.
void UPDTReturnPatchArchives(unsigned moved) {
    try {
        for (size_t i = 0; i < std::size(UPDT_PATCH_ARCHIVES); ++i) {
            if ((moved & (1U << i)) == 0) {
                continue;
            }
            const std::string from = OnVolume(UPDT_PATCH_ARCHIVES[i].staged);
            const std::string to = InPatch(UPDT_PATCH_ARCHIVES[i].source);
            const VLIBCLook back = VLIBCFileLook(to.c_str(), VLIBCLookLinks::NoFollow);
            if (back.result == VLIBCLookResult::Present) {
                continue;  // the move did not happen
            }
            // A patch name that cannot be looked at is treated as taken, so nothing is moved over
            // it.
            if (back.result == VLIBCLookResult::Error) {
                VLOG_ERR("failed to stat %s, err=%s", to.c_str(), std::strerror(back.error));
                continue;
            }
            const VLIBCLook staged = VLIBCFileLook(from.c_str(), VLIBCLookLinks::NoFollow);
            if (staged.result != VLIBCLookResult::Present) {
                VLOG_ERR("failed to stat %s, err=%s", from.c_str(), std::strerror(staged.error));
                continue;
            }
            // -T replaces `to` itself and never moves the archive into a directory standing there.
            if (UPDTExecute("/bin/mv", {"-f", "-T", "--", from, to}) != 0) {
                VLOG_ERR("mv %s back to %s fail.", from.c_str(), to.c_str());
            }
        }
    } catch (const std::bad_alloc &) {
        // Entries not yet handled stay staged.
        VLOG_ERR("failed to move the patch's archives back: out of memory");
    }
}
