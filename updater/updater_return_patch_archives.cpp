/*
 * Undoes the archive moves of the staging step. UPDTPatchArchivesPresent records, as bit i of a
 * mask, which sources of UPDT_PATCH_ARCHIVES exist in the patch directory. Taken before the move,
 * that mask tells UPDTReturnPatchArchives which staged names on the target volume to move back.
 * Example: entries 0 and 2 present give the mask 5.
 */
#include <cerrno>
#include <iterator>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "updater/updater.h"
#include "updater/updater_execute.h"
#include "updater/updater_stage.h"
#include "vlibc/vlibc_log.h"

namespace {

std::string InPatch(const char *name) {
    return std::string(g_runSettings.patchDir) + "/" + name;
}

std::string OnVolume(const char *name) {
    return std::string(g_runSettings.targetVolume) + "/" + name;
}

}  // namespace

unsigned UPDTPatchArchivesPresent() {
    unsigned present = 0;
    try {
        for (size_t i = 0; i < std::size(UPDT_PATCH_ARCHIVES); ++i) {
            struct stat st {};
            if (::lstat(InPatch(UPDT_PATCH_ARCHIVES[i].source).c_str(), &st) == 0) {
                present |= 1U << i;
            }
        }
    } catch (const std::bad_alloc &) {
        // Out of memory reports no archive present, so nothing will be moved back.
        return 0;
    }
    return present;
}

void UPDTReturnPatchArchives(unsigned moved) {
    try {
        for (size_t i = 0; i < std::size(UPDT_PATCH_ARCHIVES); ++i) {
            if ((moved & (1U << i)) == 0) {
                continue;
            }
            const std::string from = OnVolume(UPDT_PATCH_ARCHIVES[i].staged);
            const std::string to = InPatch(UPDT_PATCH_ARCHIVES[i].source);
            struct stat st {};
            if (::lstat(to.c_str(), &st) == 0) {
                continue;  // the move did not happen
            }
            if (errno != ENOENT) {
                VLOG_ERR("failed to stat %s, err=%m", to.c_str());
                continue;
            }
            // The staged name is gone too, so there is nothing to move back.
            if (::lstat(from.c_str(), &st) != 0) {
                VLOG_ERR("failed to stat %s, err=%m", from.c_str());
                continue;
            }
            // -T as in the forward move: the destination is never treated as a directory to move
            // into.
            if (UPDTExecute("/bin/mv", {"-f", "-T", "--", from, to}) != 0) {
                VLOG_ERR("mv %s back to %s fail.", from.c_str(), to.c_str());
            }
        }
    } catch (const std::bad_alloc &) {
        VLOG_ERR("failed to move the patch's archives back: out of memory");
    }
}
