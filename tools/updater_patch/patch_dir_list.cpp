/*
 * Lists a patch directory's immediate entries with their kind, and derives from the boot patch
 * table the files the updater copies to the boot partition. ListPatchDir classifies each entry by
 * lstat, so links are never followed, and sorts the result by name.
 */
#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

#include "boot/boot_patch.h"
#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_raii.h"

namespace vela::patchtool {

// Returns nullopt rather than a partial list when opendir or any single lstat fails.
std::optional<std::vector<DirEntry>> ListPatchDir(const std::string &dir) {
    vlibc::UniqueDir handle(::opendir(dir.c_str()));
    if (!handle) {
        return std::nullopt;
    }
    std::vector<DirEntry> entries;
    errno = 0;
    while (const dirent *ent = ::readdir(handle.get())) {
        const std::string name = ent->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        // lstat reports a symbolic link as itself, so it becomes kSymlink even when its target is
        // missing.
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) {
            return std::nullopt;
        }
        // FIFOs, sockets and device nodes fall through to kSpecial.
        EntryType type = EntryType::kSpecial;
        if (S_ISREG(st.st_mode)) {
            type = EntryType::kRegular;
        } else if (S_ISDIR(st.st_mode)) {
            type = EntryType::kDirectory;
        } else if (S_ISLNK(st.st_mode)) {
            type = EntryType::kSymlink;
        }
        entries.push_back({name, type});
    }
    // readdir gives no order; a byte-wise name sort makes output stable, e.g. "VERSION" before
    // "checksum.vela" because uppercase bytes are lower.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
    return entries;
}

std::vector<BootImage> BootImages() {
    std::vector<BootImage> images;
    for (const PATCHINFO &info : VELA_BOOT_PATCH_TABLE) {
        const std::string_view file = info.file;
        // The program, its VERSION and the manifest are removed or rebuilt on the boot
        // partition, never copied there.
        if (file == "updater" || file == "VERSION" || file == "checksum.vela") {
            continue;
        }
        // Only a frequired of exactly 1 marks the image as required.
        images.push_back({info.file, info.part, info.frequired == 1});
    }
    return images;
}

}  // namespace vela::patchtool
