/*
 * Decides whether some internal read-write volume under /volume has room for twice the patch's
 * package extract size, read from the VERSION file in the directory that holds programPath. It
 * returns ROOM at the first internal volume with more free space than that, and also ROOM when no
 * internal volume is found. It returns FOUND when every internal volume is too small or the
 * volumes cannot be listed, and FAILED on bad input or an unreadable patch record. End logs err=0
 * only for ROOM.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include <libgen.h>

#include "updater/updater_util.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"
#include "volume/volume.h"

namespace {

constexpr const char *kName = "CheckPackageSizeFullVolume";
constexpr int kVolumeListSize = 1024;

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
    // dirname may change its argument, so it works on a copy.
    const vlibc::UniqueMalloc<char> copy(::strdup(programPath));
    if (!copy) {
        VLOG_ERR("Failed to strdup, err=%m");
        return UPDT_FULL_VOLUME_FAILED;
    }
    PatchVersionRecord patch{};
    int err = 0;
    if (GetPatchVersionInfo(::dirname(copy.get()), &patch, &err) != 0) {
        VLOG_ERR("Failed to get patch info, errorNum = %d", err);
        return UPDT_FULL_VOLUME_FAILED;
    }
    // Clamped so that doubling cannot wrap; a negative size in the patch never fits.
    constexpr int64_t kHalf = std::numeric_limits<int64_t>::max() / 2;
    // Example: a packageextractsize of 3000 gives need 6000. A volume with 6001 KiB free has room;
    // one with exactly 6000 does not, since the test below is strict.
    const int64_t need = 2 * std::clamp(patch.packageextractsize, -kHalf, kHalf);

    vlibc::ListHolder mounts(kVolumeListSize);
    if (!mounts) {
        return End(UPDT_FULL_VOLUME_FOUND);
    }
    const FSPathEnumFilter filter{"/volume", FS_PATH_ENUM_RW};
    if (FSPathEnum(&filter, mounts.addr()) < 0) {
        VLOG_ERR("Failed to enumerate file system path, errno=%d \n", VLIBCErrorCode());
        return End(UPDT_FULL_VOLUME_FOUND);
    }

    const int count = mounts.get()->count;
    int external = 0;
    for (int i = 0; i < count; ++i) {
        const char *mount = VLIBCListGet(mounts.get(), i);
        VolumePathInfo info{};
        if (!mount || VolumePathParse(mount, &info) != 1 || info.type != VOLUME_PATH_INTERNAL) {
            ++external;
            continue;
        }
        const int64_t freeKib = static_cast<int64_t>(FSGetFSAvailSize(mount) >> 10);
        if (need >= 0 && need < freeKib) {
            VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kName, count,
                     external);
            return End(UPDT_FULL_VOLUME_ROOM);
        }
    }
    // Without any internal volume there is nothing to stage on: the update itself decides.
    if (external == count) {
        return End(UPDT_FULL_VOLUME_ROOM);
    }
    VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kName, count, external);
    return End(UPDT_FULL_VOLUME_FOUND);
}
