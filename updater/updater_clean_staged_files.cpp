/*
 * Removes what the update staged on the target volume: the two single archives, the packages
 * directory (with rm -rf), and the index and image archives. Each is removed only if lstat finds
 * it, and failures are only logged, so the call never reports an error.
 */
#include <cerrno>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "updater/updater.h"
#include "updater/updater_stage.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {

bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// unlink removes a link planted at the name, never what it points to.
void UnlinkStaged(const std::string &path) {
    if (Exists(path) && ::unlink(path.c_str()) != 0) {
        VLOG_ERR("unlink %s fail [%m]", path.c_str());
    }
}

void Clean() {
    const std::string volume = std::string(g_runSettings.targetVolume) + "/";
    UnlinkStaged(volume + UPDT_STAGED_TAR);
    UnlinkStaged(volume + UPDT_STAGED_TGZ);
    const std::string packages = volume + UPDT_STAGED_PACKAGES;
    // The "--" keeps a volume path that starts with a dash from being read by rm as an option.
    if (Exists(packages) && VLIBCProcRun("/bin/rm", "-rf", "--", packages.c_str(), nullptr) != 0) {
        VLOG_ERR("remove %s fail [%m]", packages.c_str());
    }
    for (const char *name : {UPDT_STAGED_INDEXDB, UPDT_STAGED_HDPACK}) {
        const std::string path = volume + name;
        if (Exists(path) && ::unlink(path.c_str()) != 0) {
            VLOG_ERR("remove %s fail [%m]", path.c_str());
        }
    }
}

}  // namespace

void UPDTCleanStagedFiles() {
    try {
        Clean();
    } catch (const std::bad_alloc &) {
        VLOG_ERR("remove %s fail [%m]", UPDT_STAGED_PACKAGES);
    }
}
