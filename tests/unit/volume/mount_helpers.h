// Mounting helpers for the volume tests; they run inside a private root only.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mount.h>

#include "vlibc/vlibc_list.h"

namespace volumetest {

inline void MountOrThrow(const char *source, const std::string &target, const char *type,
                         unsigned long flags, const char *data) {
    std::filesystem::create_directories(target);
    if (::mount(source, target.c_str(), type, flags, data) != 0) {
        throw std::runtime_error("mount " + std::string(type ? type : "") + " on " + target + ": " +
                                 std::strerror(errno));
    }
}

// A tmpfs named `source` (the device column of /proc/mounts).
inline void MountTmpfs(const std::string &target, const char *source, const char *options,
                       unsigned long flags = 0) {
    MountOrThrow(source, target, "tmpfs", flags, options);
}

// The real mount table of this private root at /proc/mounts.
inline void MountProc() {
    MountOrThrow("proc", "/proc", "proc", MS_NOSUID | MS_NODEV, nullptr);
}

// A made-up mount table at /proc/mounts (no proc mounted), for mount types that cannot be
// mounted here.
inline void WriteMountTable(const std::string &text) {
    std::filesystem::create_directories("/proc");
    std::ofstream("/proc/mounts") << text;
}

inline std::vector<std::string> Items(const VLIBCStrList *list) {
    std::vector<std::string> items;
    for (int i = 0; list && i < list->count; ++i) {
        items.emplace_back(VLIBCListGet(list, i));
    }
    return items;
}

}  // namespace volumetest
