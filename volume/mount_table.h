// Reading the kernel's mount table, shared by the volume units.
#pragma once

#include <cstdio>

#include <mntent.h>

#include "vlibc/vlibc_raii.h"
#include "volume/volume.h"

namespace volume {

inline constexpr const char *kMountTablePath = "/proc/mounts";

// Fields come back unescaped ("\040" becomes a blank). A line longer than the buffer is
// cut and the rest of it skipped.
class MountTable {
  public:
    MountTable() : MountTable(kMountTablePath) {}
    // Another file in the same format (a saved table, a test's).
    explicit MountTable(const char *path) : file_(std::fopen(path, "re")) {}
    explicit operator bool() const { return file_ != nullptr; }
    // The next entry, valid until the following call; null at the end of the table.
    const mntent *Next() { return ::getmntent_r(file_.get(), &entry_, line_, sizeof line_); }

  private:
    vlibc::UniqueFile file_;
    mntent entry_{};
    char line_[4096];
};

inline constexpr const char *kUnionFsType = "aufs";

// FSPathEnum and FSInfoGetAll reading `table` instead of the kernel's.
int FSPathEnumFrom(MountTable &table, const FSPathEnumFilter *filter, VLIBCStrList **list);
int FSInfoGetAllFrom(MountTable &table, const VLIBCStrList *paths, FS_INFO ***result);

}  // namespace volume
