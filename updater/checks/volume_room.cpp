// Looking for an internal data volume with room for the unpacked packages.
#include <algorithm>
#include <limits>

#include "updater/checks/capacity.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"
#include "volume/volume.h"

namespace {
constexpr int kVolumeListSize = 1024;
}  // namespace

int UPDTInternalVolumeRoom(int64_t packageExtractSize, UPDTVolumeRoom &room) {
    // Reset first, so nothing from an earlier use of `room` survives, whichever return is taken.
    room = UPDTVolumeRoom{};
    // Clamped so that doubling cannot wrap; a negative size in the patch never fits.
    constexpr int64_t kHalf = std::numeric_limits<int64_t>::max() / 2;
    // Clamping to max/2 keeps the doubled value within int64 range; a negative size gives a
    // negative need, which the loop never accepts.
    const int64_t need = 2 * std::clamp(packageExtractSize, -kHalf, kHalf);

    vlibc::ListHolder mounts(kVolumeListSize);
    if (!mounts) {
        return -1;
    }
    const FSPathEnumFilter filter{"/volume", FS_PATH_ENUM_RW};
    if (FSPathEnum(&filter, mounts.addr()) < 0) {
        VLOG_ERR("Failed to enumerate file system path, errno=%d \n", VLIBCErrorCode());
        return -1;
    }
    // Every read-write mount counts, unparsable ones included.
    room.count = mounts.get()->count;
    for (int i = 0; i < room.count; ++i) {
        const char *mount = VLIBCListGet(mounts.get(), i);
        VolumePathInfo info{};
        // Null entries, paths that do not parse and non-internal types all count as external.
        if (!mount || VolumePathParse(mount, &info) != 1 || info.type != VOLUME_PATH_INTERNAL) {
            ++room.external;
            continue;
        }
        // Shifting by 10 divides by 1024, giving KiB. With 3 GiB free (3145728 KiB) and an extract
        // size of 1000000 KiB, the need is 2000000, which is smaller, so room is found.
        const int64_t freeKib = static_cast<int64_t>(FSGetFSAvailSize(mount) >> 10);
        // Free space must strictly exceed the need. The early return stops counting, so `external`
        // covers only the mounts seen before the find.
        if (need >= 0 && need < freeKib) {
            room.found = true;
            return 0;
        }
    }
    return 0;
}
