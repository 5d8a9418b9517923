// Moving the patch's package archives to their staged names on the target volume.
#include <cstring>
#include <cerrno>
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

// Moves `source` of the patch directory to `staged` on the target volume. What stands at
// the staged name is this patch's to replace: a link or file that another user of the
// share left there is removed, and so is a package directory staged by an earlier run
// that was never booted (mv cannot replace a directory that holds files). -T makes mv
// replace the name itself: nothing is ever moved into a directory a link points to.
bool MoveOne(const char *source, const char *staged) {
    const UPDTRunSettings &s = g_runSettings;
    const std::string from = std::string(s.patchDir) + "/" + source;
    const VLIBCLook look = VLIBCFileLook(from.c_str(), VLIBCLookLinks::Follow);
    if (look.result == VLIBCLookResult::Missing) {
        return true;
    }
    if (look.result == VLIBCLookResult::Error) {
        VLOG_ERR("failed to access %s [%s]", from.c_str(), std::strerror(look.error));
        return false;
    }
    const std::string to = std::string(s.targetVolume) + "/" + staged;
    const VLIBCLook target = VLIBCFileLook(to.c_str(), VLIBCLookLinks::NoFollow);
    if (target.result == VLIBCLookResult::Present) {
        if (S_ISDIR(target.st.st_mode)) {
            if (UPDTExecute("/bin/rm", {"-rf", "--", to}) != 0) {
                return false;
            }
        } else if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
            VLOG_ERR("unlink %s fail [%m]", to.c_str());
            return false;
        }
    } else if (target.result == VLIBCLookResult::Error) {
        VLOG_ERR("failed to stat %s, err=%s", to.c_str(), std::strerror(target.error));
        return false;
    }
    return UPDTExecute("/bin/mv", {"-f", "-T", "--", from, to}) == 0;
}

}  // namespace

void UPDTMovePatchArchives() {
    const char *volume = g_runSettings.targetVolume;
    try {
        if (!MoveOne("packages", UPDT_STAGED_PACKAGES)) {
            VLOG_ERR("mv packages to %s/VelaUpgradePackages fail.", volume);
        }
        if (!MoveOne("indexdb.txz", UPDT_STAGED_INDEXDB)) {
            VLOG_ERR("mv indexdb.txz to %s/VelaUpgradeIndexdb.txz fail.", volume);
        }
        if (!MoveOne("velahdpack_img.txz", UPDT_STAGED_HDPACK)) {
            VLOG_ERR("mv velahdpack_img.txz to %s/VelaUpgradeVelahdpackImg.txz fail.", volume);
        }
    } catch (const std::bad_alloc &) {
        VLOG_ERR("mv packages to %s/VelaUpgradePackages fail.", volume);
    }
}
