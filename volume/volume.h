// Volume mount points and mounted-filesystem information, read from the kernel's mount
// table (/proc/mounts) and statfs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct VLIBCStrList;

// Kinds of volume mount point, one bit each.
enum VolumePathType : int32_t {
    VOLUME_PATH_INTERNAL = 1,  // "/volume" and digits: internal data volume
    VOLUME_PATH_X = 2,         // "/volumeX" and digits
    VOLUME_PATH_USB = 4,       // "/volumeUSB"
    VOLUME_PATH_SATA = 8,      // "/volumeSATA"
    VOLUME_PATH_GLUSTER = 64,  // "/volumeGluster"
};

struct VolumePathInfo {
    int32_t number;  // the decimal value after the prefix, 0 when no digits follow
    int32_t type;    // a VolumePathType, 0 when not set
};

enum FSAccess : int32_t {
    FS_ACCESS_RW = 1,
    FS_ACCESS_RO = 2,  // mounted read-only, or marked corrupt by the kernel
};

// Filesystem type codes of FS_INFO::fsType.
enum FSTypeCode : int32_t {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,  // ext2, ext3 and tmpfs
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_VELAZRVSVFS = 20,  // backup image filesystem
};

// One mounted filesystem. Allocated by FSInfoGetAll/FSInfoGet, released with FSInfoFree.
struct FS_INFO {
    char path[256];    // the mount point as the caller asked for it
    char device[256];  // the mounted device or source
    uint64_t availBytes;
    uint64_t totalBytes;
    int32_t access;  // FSAccess
    int32_t fsType;  // FSTypeCode
    uint64_t freeInodes;
    uint64_t totalInodes;
};

enum FSPathEnumFlags : uint32_t {
    FS_PATH_ENUM_RW = 1,  // options begin with "rw"
    FS_PATH_ENUM_RO = 2,  // options begin with "ro"
};

struct FSPathEnumFilter {
    const char *prefix;  // null for any mount point
    uint32_t flags;      // 0 for any mount, else FSPathEnumFlags
};

// 1 when `path` is a volume mount point (both fields set), 0 when it is not (fields
// untouched), -1 on a missing argument.
int VolumePathParse(const char *path, VolumePathInfo *info);

// Bytes available to unprivileged users on the filesystem holding `path`; 0 on failure.
uint64_t FSGetFSAvailSize(const char *path);

// One slot per item of `paths`, in list order, holding the FS_INFO of that mount point or
// null. Returns the number of records made (a mount point mounted several times counts
// each time; its slot holds the record of the last of its lines that could be examined), or -1 with
// *result null. The caller frees each record with FSInfoFree and the array with free().
int FSInfoGetAll(const VLIBCStrList *paths, FS_INFO ***result);
// The single-path form: *result is the record, or null when `path` is not mounted.
int FSInfoGet(const char *path, FS_INFO **result);
void FSInfoFree(FS_INFO *info);

// Appends the mount point of every mount that passes `filter` (null: all), in mount-table
// order. 0, or -1.
int FSPathEnum(const FSPathEnumFilter *filter, VLIBCStrList **list);

namespace volume {
struct FSInfoDeleter {
    void operator()(FS_INFO *info) const { FSInfoFree(info); }
};
using UniqueFSInfo = std::unique_ptr<FS_INFO, FSInfoDeleter>;
}  // namespace volume
