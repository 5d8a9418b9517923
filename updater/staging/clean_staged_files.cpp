// Removing every staged name from the target volume after a failed run.
#include <cerrno>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "updater/settings.h"
#include "updater/staging/staging.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_file.h"

namespace {

// Whether something stands at `path`. A name that cannot be looked at is not taken for
// absent: it is tried like a present one, and its removal fails and is logged.
bool Exists(const std::string &path) {
    return VLIBCFileLook(path.c_str(), VLIBCLookLinks::NoFollow).result != VLIBCLookResult::Missing;
}

// unlink removes a link planted at the name, never what it points to.
// The system archive's failure line names unlink, the other archives' says remove.
enum class Line { kUnlink, kRemove };

void UnlinkStaged(const std::string &path, Line line) {
    if (Exists(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        if (line == Line::kUnlink) {
            VLOG_ERR("unlink %s fail [%m]", path.c_str());
        } else {
            VLOG_ERR("remove %s fail [%m]", path.c_str());
        }
    }
}

void Clean() {
    const std::string volume = std::string(g_runSettings.targetVolume) + "/";
    UnlinkStaged(volume + UPDT_STAGED_TAR, Line::kUnlink);
    UnlinkStaged(volume + UPDT_STAGED_TGZ, Line::kUnlink);
    const std::string packages = volume + UPDT_STAGED_PACKAGES;
    if (Exists(packages) && VLIBCProcRun("/bin/rm", "-rf", "--", packages.c_str(), nullptr) != 0) {
        VLOG_ERR("remove %s fail [%m]", packages.c_str());
    }
    for (const char *name : {UPDT_STAGED_INDEXDB, UPDT_STAGED_HDPACK}) {
        UnlinkStaged(volume + name, Line::kRemove);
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
