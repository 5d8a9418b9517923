/*
 * Appends to a caller's list the mount point of each mount-table line that passes an optional
 * filter, skipping union (aufs) mounts. FSPathEnum opens the kernel's table and hands it to
 * FSPathEnumFrom; Passes checks a mount-point prefix first, then the access flags against the
 * start of the options.
 */
#include <cstring>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "volume/mount_table.h"
#include "volume/volume.h"

namespace {

bool Passes(const FSPathEnumFilter &filter, const mntent &entry) {
    if (filter.prefix &&
        std::strncmp(entry.mnt_dir, filter.prefix, std::strlen(filter.prefix)) != 0) {
        return false;
    }
    if (filter.flags == 0) {
        return true;
    }
    const char *options = entry.mnt_opts;
    // With both flags set, a mount passes when its options start with either "ro" or "rw".
    return ((filter.flags & FS_PATH_ENUM_RO) && std::strncmp(options, "ro", 2) == 0) ||
           ((filter.flags & FS_PATH_ENUM_RW) && std::strncmp(options, "rw", 2) == 0);
}

}  // namespace

int FSPathEnum(const FSPathEnumFilter *filter, VLIBCStrList **list) {
    if (!list || !*list) {
        VLOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    volume::MountTable table;
    if (!table) {
        VLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    return volume::FSPathEnumFrom(table, filter, list);
}

int volume::FSPathEnumFrom(MountTable &table, const FSPathEnumFilter *filter, VLIBCStrList **list) {
    if (!list || !*list || !table) {
        return -1;
    }
    while (const mntent *entry = table.Next()) {
        if (std::strcmp(entry->mnt_type, volume::kUnionFsType) == 0) {
            continue;
        }
        if (filter && !Passes(*filter, *entry)) {
            continue;
        }
        // A list that cannot grow is a failure, not a shorter answer (the error record
        // says why).
        if (VLIBCListAppend(list, entry->mnt_dir) < 0) {
            return -1;
        }
    }
    return 0;
}
