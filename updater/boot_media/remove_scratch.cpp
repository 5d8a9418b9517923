// Removing the scratch copies that a cut run left beside a boot file.
#include <cctype>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "updater/boot_media/boot_media.h"
#include "vlibc/vlibc_log.h"

namespace {

// mkostemp's six letters and digits after "<target>.".
bool IsScratchOf(std::string_view entry, std::string_view base) {
    // The name must be the base, a dot and six characters, so it is seven longer than the base:
    // for base "grub.conf" (9 characters), "grub.conf.a1B2c3" (16) matches, while "grub.conf"
    // itself and "grub.conf.bak" do not.
    if (entry.size() != base.size() + 7 || entry.substr(0, base.size()) != base ||
        entry[base.size()] != '.') {
        return false;
    }
    for (const char c : entry.substr(base.size() + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

void RemoveScratch(const std::string &target) {
    const size_t slash = target.rfind('/');
    // A target without a slash is looked for in the working directory, and one directly under the
    // root, such as "/x", gives directory "/" and base "x".
    const std::string dirPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(dirPath.c_str()), ::closedir);
    if (!dir) {
        VLOG_ERR("Failed to open %s [%m]", dirPath.c_str());
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, so errno is cleared first to tell
        // the two apart.
        errno = 0;
        const struct dirent *entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) {
                VLOG_ERR("Failed to read %s [%m]", dirPath.c_str());
            }
            return;
        }
        // An entry already gone by the time of the unlink counts as removed; other failures are
        // only logged, and the scan goes on.
        if (IsScratchOf(entry->d_name, base) &&
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0) != 0 && errno != ENOENT) {
            VLOG_ERR("Failed to remove %s/%s [%m]", dirPath.c_str(), entry->d_name);
        }
    }
}

}  // namespace

void UPDTBootRemoveScratch(const char *target) {
    if (!target || !*target) {
        return;
    }
    // Out of memory is logged and swallowed: the caller gets no result either way.
    try {
        RemoveScratch(target);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Failed to look for scratch copies of %s: out of memory", target);
    }
}
