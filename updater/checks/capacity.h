// Room checks: the system partition's capacity and the data volumes' space for the packages.
#pragma once

#include <cstdint>

// Margin added to every required size, KiB.
inline constexpr int64_t UPDT_CAPACITY_MARGIN_KIB = 10240;
// Capacity assumed for an old-layout system partition that can be grown, KiB.
inline constexpr int64_t UPDT_RESIZABLE_CAPACITY_KIB = 361431;
// Partition 3 of /dev/sda must start after this sector for the old layout to be growable.
inline constexpr uint64_t UPDT_RESIZABLE_P3_AFTER = 1333331;
// The two old system-partition sizes (sectors) that can be grown.
inline constexpr int64_t UPDT_OLD_SYSPART_SECTORS_A = 530082;
inline constexpr int64_t UPDT_OLD_SYSPART_SECTORS_B = 273042;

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
