// The analysis before an update writes anything: patch record, room for the unpacked
// system, version gate, model identity, volume space; and the root-partition mount at
// "/tmpRoot" that the analysis, the disk check job and the staging step share.
#pragma once

#include <cstdint>

#include "updater/updater_util.h"

inline constexpr const char *UPDT_ROOT_MOUNT_POINT = "/tmpRoot";

// Margin added to every required size, KiB.
inline constexpr int64_t UPDT_CAPACITY_MARGIN_KIB = 10240;
// Capacity assumed for an old-layout system partition that can be grown, KiB.
inline constexpr int64_t UPDT_RESIZABLE_CAPACITY_KIB = 361431;
// Partition 3 of /dev/sda must start after this sector for the old layout to be growable.
inline constexpr uint64_t UPDT_RESIZABLE_P3_AFTER = 1333331;
// The two old system-partition sizes (sectors) that can be grown.
inline constexpr int64_t UPDT_OLD_SYSPART_SECTORS_A = 530082;
inline constexpr int64_t UPDT_OLD_SYSPART_SECTORS_B = 273042;
// Systems up to this build unpack packages on a data volume during the update.
inline constexpr int32_t UPDT_LAST_BUILD_WITH_VOLUME_CHECK = 7277;

// Analyses the patch in g_runSettings.patchDir against the running system and, in
// network-install mode, against the system on the root partition (which is unmounted
// again on every way out). Fills `patch` (zeroed first; may be null). Returns 0, 5 (root
// partition cannot be mounted), 12 (other model), 16 (no room), or the error number of
// the version readers or the gate.
int UPDTAnalyse(int networkInstall, PatchVersionRecord *patch);

// Is there an internal volume with more than twice `packageExtractSize` KiB free? Mount
// points other than "/volume<n>" do not count; with none of those at all the check
// passes. A refusal names the space needed in the message file. 0, or -1.
int CheckPackageSize(int64_t packageExtractSize);

// Looking for an internal data volume ("/volume<n>", read-write) with more than twice
// `packageExtractSize` KiB free.
struct UPDTVolumeRoom {
    int count;     // read-write mounts under "/volume"
    int external;  // of these, the ones that are no internal data volume, up to the find
    bool found;    // an internal volume has the room
};
// 0 with `room` filled; -1 when the mounts cannot be listed.
int UPDTInternalVolumeRoom(int64_t packageExtractSize, UPDTVolumeRoom &room);

// 1 when the system partition can take `required` KiB plus the margin, else 0.
int UPDTCheckSysPartitionSize(int64_t required);
// 1 when a system partition of `sectors` sectors is an old layout that can be grown.
int UPDTSysPartitionResizable(int64_t sectors);

// Mounts `device` at "/tmpRoot" (creating it). 0, also when that device is mounted there
// already; else the failing command's exit status, or -1 when it could not be run or
// was killed.
int UPDTMountRootPartition(const char *device);
// Unmounts `path` (forced in network-install mode, recursive otherwise), trying again a
// few times while it stays mounted. 0 when nothing is mounted at `path` afterwards (also
// when nothing was); else the exit status of the last umount, or -1.
int UPDTUmount(const char *path);
// 1 when a filesystem is mounted at `path`, 0 when not (or `path` is missing), -1 when
// that cannot be told (logged).
int UPDTIsMountPoint(const char *path);
