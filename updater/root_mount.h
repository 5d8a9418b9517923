// The root partition mounted at "/tmpRoot", shared by the analysis, -d and the recovery patch.
#pragma once

inline constexpr const char *UPDT_ROOT_MOUNT_POINT = "/tmpRoot";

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
