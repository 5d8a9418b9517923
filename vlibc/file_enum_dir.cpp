#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

int VLIBCFileEnumDir(const char *dir, VLIBCStrList **list, int flags) {
    if (!list || !*list || flags < 0 || !dir) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueDir handle(opendir(dir));
    if (!handle) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    bool take_dirs = (flags & VLIBC_ENUM_DIR) != 0;
    bool take_files = (flags & VLIBC_ENUM_REG) != 0;
    if (!take_dirs && !take_files) {
        take_dirs = take_files = true;
    }
    const int dir_fd = dirfd(handle.get());
    for (;;) {
        // A failed read is no end of the directory: a listing cut short is an error.
        errno = 0;
        const dirent *entry = readdir(handle.get());
        if (!entry) {
            if (errno != 0) {
                VLIBC_ERROR_SET(VLIBC_ERR_READ);
                return -1;
            }
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        // Relative to the open directory, following links: a link counts as what it
        // points at, a dangling one (or a name gone meanwhile) is skipped, and no joined
        // path can be cut short.
        struct stat st;
        if (fstatat(dir_fd, entry->d_name, &st, 0) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            VLIBC_ERROR_SET(VLIBC_ERR_STAT);
            return -1;
        }
        if ((S_ISDIR(st.st_mode) && take_dirs) || (S_ISREG(st.st_mode) && take_files)) {
            // A name that cannot be stored is left out; the rest are still listed.
            (void)VLIBCListAppend(list, entry->d_name);
        }
    }
    return (*list)->count;
}
