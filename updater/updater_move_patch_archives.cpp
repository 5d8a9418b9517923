#include <new>
#include <string>

#include <unistd.h>

#include "updater/updater.h"
#include "updater/updater_execute.h"
#include "updater/updater_stage.h"
#include "vlibc/vlibc_log.h"

namespace {

// Moves `source` of the patch directory to `staged` on the target volume. -T: a directory
// or link planted at the staged name is never moved into.
bool MoveOne(const char *source, const char *staged) {
    const UPDTRunSettings &s = g_runSettings;
    const std::string from = std::string(s.patchDir) + "/" + source;
    if (::access(from.c_str(), F_OK) != 0) {
        return true;
    }
    const std::string to = std::string(s.targetVolume) + "/" + staged;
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
