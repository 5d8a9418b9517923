// The pre-check's room test: has an internal volume room for the patch's packages?
#include <cstring>

#include <libgen.h>

#include "updater/checks/capacity.h"
#include "updater/checks/pre_check.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr const char *kName = "CheckPackageSizeFullVolume";

// Logs err=0 only for UPDT_FULL_VOLUME_ROOM, so a "no room" outcome is logged as err=-1 too; the
// outcome itself is returned unchanged.
int End(int outcome) {
    VLOG_ERR("%s, err=%d", kName, outcome == UPDT_FULL_VOLUME_ROOM ? 0 : -1);
    return outcome;
}

}  // namespace

int CheckPackageSizeFullVolume(const char *programPath) {
    if (!programPath) {
        VLOG_ERR("bad parameters");
        return UPDT_FULL_VOLUME_FAILED;
    }
    // dirname may modify the string it is given, so it works on a heap copy that the holder frees
    // on every return.
    const vlibc::UniqueMalloc<char> copy(::strdup(programPath));
    if (!copy) {
        VLOG_ERR("Failed to strdup, err=%m");
        return UPDT_FULL_VOLUME_FAILED;
    }
    PatchVersionRecord patch{};
    int err = 0;
    // The directory that holds the program is the patch whose record gives the package extract
    // size.
    if (GetPatchVersionInfo(::dirname(copy.get()), &patch, &err) != 0) {
        VLOG_ERR("Failed to get patch info, errorNum = %d", err);
        return UPDT_FULL_VOLUME_FAILED;
    }
    UPDTVolumeRoom room{};
    // Mounts that cannot be listed are reported as no room, not as a failure of the check.
    if (UPDTInternalVolumeRoom(patch.packageextractsize, room) != 0) {
        return End(UPDT_FULL_VOLUME_FOUND);
    }
    if (room.found) {
        VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kName, room.count,
                 room.external);
        return End(UPDT_FULL_VOLUME_ROOM);
    }
    // Without any internal volume there is nothing to stage on: the update itself decides.
    if (room.external == room.count) {
        return End(UPDT_FULL_VOLUME_ROOM);
    }
    VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kName, room.count,
             room.external);
    // At least one internal volume exists, yet none has more than twice the extract size free.
    return End(UPDT_FULL_VOLUME_FOUND);
}
