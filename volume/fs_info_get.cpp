/*
 * Builds one FS_INFO per requested mount point by walking the mount table, matching each line's
 * mount point against the list of paths and filling a record from the line's options and a statfs
 * of the path. FSInfoGetAll opens the kernel's table and passes it to FSInfoGetAllFrom, which does
 * the work; FSInfoGet wraps one path in a list and takes slot 0. The type comes from the line's
 * type name when kTypeNames knows it, else from the statfs magic number; a line with neither, or a
 * failing statfs, makes no record. SlotArray owns the array being filled, so an early return frees
 * every record made so far.
 */
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <sys/vfs.h>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "volume/mount_table.h"
#include "volume/volume.h"

namespace {

struct TypeNameRow {
    std::string_view name;
    int32_t code;
};

// The type name of the mount-table line decides first.
constexpr TypeNameRow kTypeNames[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {"fuse.velazrvsvfs", FS_TYPE_VELAZRVSVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
};

struct MagicRow {
    uint32_t magic;
    int32_t code;
};

// Otherwise the statfs magic number.
constexpr MagicRow kMagics[] = {
    {0x5346544E, FS_TYPE_NTFS},  {0x4D44, FS_TYPE_FAT},       {0xEF53, FS_TYPE_EXT3},
    {0x01021994, FS_TYPE_EXT3},  {0x9123683E, FS_TYPE_BTRFS}, {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},   {0x9660, FS_TYPE_ISO9660},   {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS}, {0x61756673, FS_TYPE_AUFS},  {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

std::optional<int32_t> TypeNameCode(std::string_view name) {
    for (const auto &row : kTypeNames) {
        if (row.name == name) {
            return row.code;
        }
    }
    return std::nullopt;
}

std::optional<int32_t> MagicCode(uint32_t magic) {
    for (const auto &row : kMagics) {
        if (row.magic == magic) {
            return row.code;
        }
    }
    return std::nullopt;
}

template <size_t N>
void CopyCut(char (&dst)[N], const char *src) {
    // Copies at most N-1 bytes and always terminates, so a longer mount point or device name is
    // cut to fit the 256-byte fields.
    const size_t len = ::strnlen(src, N - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// Index of the item equal to `mount_point`, searching from `start` and wrapping around,
// so that a list in mount-table order costs one comparison per line. -1 when none is.
int FindFrom(const VLIBCStrList *paths, int start, const char *mount_point) {
    // With an empty list the loop never runs, so no modulo by zero happens.
    const int count = paths->count;
    for (int k = 0; k < count; ++k) {
        // With 3 items and start 2, indices 2, 0 and 1 are tried in that order.
        const int index = (start + k) % count;
        const char *item = VLIBCListGet(paths, index);
        if (item && std::strcmp(item, mount_point) == 0) {
            return index;
        }
    }
    return -1;
}

// The pointer array under construction; on an early return it frees every record in it.
class SlotArray {
  public:
    explicit SlotArray(int count)
        : count_(count > 0 ? count : 0),
          slots_(static_cast<FS_INFO **>(std::calloc(count_ > 0 ? count_ : 1, sizeof(FS_INFO *)))) {
    }
    SlotArray(const SlotArray &) = delete;
    SlotArray &operator=(const SlotArray &) = delete;
    ~SlotArray() {
        if (slots_) {
            for (int i = 0; i < count_; ++i) {
                FSInfoFree(slots_[i]);
            }
            std::free(slots_);
        }
    }
    explicit operator bool() const { return slots_ != nullptr; }
    // A later record of a stacked mount point takes the slot; the earlier one is freed.
    void Put(int index, volume::UniqueFSInfo info) {
        FSInfoFree(slots_[index]);
        slots_[index] = info.release();
    }
    FS_INFO **release() {
        FS_INFO **slots = slots_;
        slots_ = nullptr;
        return slots;
    }

  private:
    int count_;
    FS_INFO **slots_;
};

}  // namespace

int FSInfoGetAll(const VLIBCStrList *paths, FS_INFO ***result) {
    if (!paths || !result) {
        VLOG_ERR("null input found in FSInfoGetAll()");
        if (result) {
            *result = nullptr;
        }
        return -1;
    }
    *result = nullptr;
    volume::MountTable table;
    if (!table) {
        VLOG_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    return volume::FSInfoGetAllFrom(table, paths, result);
}

int volume::FSInfoGetAllFrom(MountTable &table, const VLIBCStrList *paths, FS_INFO ***result) {
    if (!paths || !result || !table) {
        return -1;
    }
    *result = nullptr;
    SlotArray slots(paths->count);
    if (!slots) {
        VLOG_ERR("Failed to calloc for FS_INFO pointer array");
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return -1;
    }

    int made = 0;
    // Starting at the last match itself, not after it, lets the next line for the same mount point
    // match on its first comparison.
    int last_match = 0;
    while (const mntent *entry = table.Next()) {
        // aufs lines are skipped before matching, so they never make or replace a record.
        if (std::strcmp(entry->mnt_type, volume::kUnionFsType) == 0) {
            continue;
        }
        const int index = FindFrom(paths, last_match, entry->mnt_dir);
        if (index < 0) {
            continue;
        }
        last_match = index;
        const char *path = VLIBCListGet(paths, index);

        // Allocated before statfs; when statfs or the type lookup fails, `info` is freed at the
        // continue and the slot keeps any earlier record.
        volume::UniqueFSInfo info(static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO))));
        if (!info) {
            VLOG_ERR("Failed to calloc for %s", path);
            VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
        CopyCut(info->path, path);
        CopyCut(info->device, entry->mnt_fsname);
        const char *options = entry->mnt_opts;
        // Options beginning with "ro", or containing "corrupt" anywhere, mark the mount read-only;
        // "rw,relatime" gives FS_ACCESS_RW.
        info->access = std::strncmp(options, "ro", 2) == 0 || std::strstr(options, "corrupt")
                           ? FS_ACCESS_RO
                           : FS_ACCESS_RW;
        // Decided for this line alone: an earlier line's type name must not carry over.
        const std::optional<int32_t> by_name = TypeNameCode(entry->mnt_type);

        struct statfs st {};
        if (::statfs(path, &st) != 0) {
            VLOG_ERR("Failed to statfs %s", path);
            continue;
        }
        const std::optional<int32_t> code =
            by_name ? by_name : MagicCode(static_cast<uint32_t>(st.f_type));
        if (!code) {
            continue;
        }
        const auto block = static_cast<uint64_t>(st.f_bsize);
        info->availBytes = static_cast<uint64_t>(st.f_bavail) * block;
        info->totalBytes = static_cast<uint64_t>(st.f_blocks) * block;
        info->freeInodes = static_cast<uint64_t>(st.f_ffree);
        info->totalInodes = static_cast<uint64_t>(st.f_files);
        info->fsType = *code;
        // made counts every line that produced a record, so a path mounted twice adds 2 while its
        // slot keeps only the second record.
        slots.Put(index, std::move(info));
        ++made;
    }
    *result = slots.release();
    return made;
}

int FSInfoGet(const char *path, FS_INFO **result) {
    if (!path || !result) {
        VLOG_ERR("bad parameter");
        if (result) {
            *result = nullptr;
        }
        return -1;
    }
    *result = nullptr;
    vlibc::ListHolder paths;
    if (!paths || VLIBCListAppend(paths.addr(), path) < 0) {
        return -1;
    }
    FS_INFO **slots = nullptr;
    const int made = FSInfoGetAll(paths.get(), &slots);
    // slots is null only when FSInfoGetAll failed, and then made is -1.
    if (!slots) {
        VLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
        return made;
    }
    *result = slots[0];
    std::free(slots);
    return made;
}

void FSInfoFree(FS_INFO *info) {
    std::free(info);
}
