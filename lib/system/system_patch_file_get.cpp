#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include "lib/system/system.h"
#include "vlibc/vlibc_raii.h"

namespace {

// This unit's messages name it with its folder.
constexpr char kSourceName[] = "lib/system/system_patch_file_get.cpp";
#define PATCH_LOG(fmt, ...) \
    ::syslog(LOG_ERR, "%s:%d " fmt, kSourceName, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

constexpr std::array<std::string_view, 6> kPatchFiles{
    "hda1.tgz",      "indexdb.txz",  "velahdpack_img.txz",
    "checksum.vela", "Velanova.sig", "RedBoot.msys",
};

bool IsPatchFile(std::string_view name) {
    for (std::string_view patch_file : kPatchFiles) {
        if (name == patch_file) {
            return true;
        }
    }
    return false;
}

// The directory's own report of the type; filesystems that do not keep types are asked.
// 1 regular, 0 not (or gone meanwhile), -1 when it cannot be told.
int IsRegular(DIR *dir, const struct dirent *entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_REG ? 1 : 0;
    }
    struct stat st {};
    // look-ok: an entry by its directory's descriptor; only ENOENT is "gone meanwhile"
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    return S_ISREG(st.st_mode) ? 1 : 0;
}

}  // namespace

int VELASystemPatchFileGet(const char *dir, char (*rgszPathInfo)[VELA_PATCH_NAME_SLOT],
                           size_t bytes, int *count) {
    if (!dir || !rgszPathInfo || !count || bytes == 0) {
        PATCH_LOG("parameter cannot be NULL");
        return -1;
    }
    vlibc::UniqueDir stream(::opendir(dir));
    if (!stream) {
        PATCH_LOG("failed to open %s directory", dir);
        return -5;
    }
    // Whole slots only: a partial slot at the end of the array is never written.
    const size_t slots = bytes / VELA_PATCH_NAME_SLOT;
    *count = 0;
    // A failed read of the directory is no end of it: a list cut short would make a
    // recovery patch without some of its files.
    for (;;) {
        errno = 0;
        const struct dirent *entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) {
                PATCH_LOG("failed to read %s directory", dir);
                return -5;
            }
            break;
        }
        const int regular = IsRegular(stream.get(), entry);
        if (regular < 0) {
            PATCH_LOG("failed to read %s directory", dir);
            return -5;
        }
        if (regular == 0 || IsPatchFile(entry->d_name)) {
            continue;
        }
        if (static_cast<size_t>(*count) >= slots) {
            PATCH_LOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A cut name would name another file, or none.
        const size_t length = std::strlen(entry->d_name);
        if (length >= VELA_PATCH_NAME_SLOT) {
            PATCH_LOG("file name too long for rgszPathInfo[][]: %s", entry->d_name);
            return -7;
        }
        std::memcpy(rgszPathInfo[*count], entry->d_name, length + 1);
        ++*count;
    }
    return 0;
}
