// Small hardware and platform probes: system device, model name, high-availability state
// and partition geometry.
#pragma once

#include <cstdint>

inline constexpr const char *VELA_HW_VERSION_PATH = "/proc/sys/kernel/vela_hw_version";
inline constexpr const char *VELA_HA_RUNNING_MARKER = "/tmp/.ha.running";
inline constexpr const char *VELA_HA_NOT_RUNNING_MARKER = "/tmp/.ha.not.running";
inline constexpr const char *VELA_HA_ROLE_ACTIVE_MARKER = "/tmp/ha_role_active";
inline constexpr const char *VELA_LOCAL_CONF = "/etc/velainfo.conf";
inline constexpr const char *VELA_SFDISK_PATH = "/sbin/sfdisk";

// The block device of the system partition ("/dev/md0" with RAID support, else
// "/dev/sda1"), cut to size - 1 characters. 0, or -1 without a buffer.
int VELADiskSysDevicePathGet(char *szDevPath, int size);

// First line of the kernel's model name, line feed kept, cut before any "-j". 0 or -1.
int VELAHWVersionGet(char *buf, int size);

// 1 when a high-availability cluster runs, else 0. May leave the not-running marker.
int VELAHAIsRunning();
// 1 when the cluster runs and this node holds the active role, else 0.
int VELAHAIsActiveNode();

// Partition `partNo` (from 1) of `disk` ("sda" or "/dev/sda"): the number of 512-byte
// sectors, with the start sector and the type in the out-parameters; -1 on failure
// (outputs unchanged).
int64_t VELADiskPartitionInfoGet(int partNo, const char *disk, uint64_t *start, uint64_t *type);
// The partition report line of the partition tool ("device start end sectors type-id name",
// blank-separated; start and sectors decimal, the type hexadecimal), split in place: the
// sectors, with start and type in the out-parameters; -1 when the line does not have that
// form (outputs unchanged).
int64_t VELADiskPartitionLineParse(char *line, uint64_t *start, uint64_t *type);
