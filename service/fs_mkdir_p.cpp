/*
 * Creates each missing directory along a path, walking it one component at a time and stopping at
 * the first failure. VELAFSMkdirP works on a copy of the path that it cuts at each slash in place,
 * stats each prefix and hands missing ones to MakeDir. A non-directory prefix is unlinked and made
 * again when `replace` is set; otherwise the walk fails there. An explicit mode clears the umask
 * through UmaskScope for the whole walk, and the old mask comes back when the function returns.
 * Ownership is applied only to directories this call creates.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_raii.h"

namespace {

// Sets the umask to 0 for an exact mode and puts the old one back at scope end.
class UmaskScope {
  public:
    // umask(0) both clears the mask and returns the previous one, which the destructor puts back;
    // without an exact mode the mask is never touched.
    explicit UmaskScope(bool exact) : exact_(exact), old_(exact ? ::umask(0) : 0) {}
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;
    ~UmaskScope() {
        if (exact_) {
            // errno is saved around the restore so the error left by the failing step reaches the
            // caller.
            const int saved = errno;
            ::umask(old_);
            errno = saved;
        }
    }

  private:
    bool exact_;
    mode_t old_;
};

// `set` is false when uid and gid were both -1; uid and gid then stay 0 and are not used.
struct Owner {
    bool set;
    uid_t uid;
    gid_t gid;
};

// Creates `dir`; a directory that appeared meanwhile counts as made. Records 0x3C00.
bool MakeDir(const char *dir, mode_t mode, const Owner &owner) {
    // An EEXIST counts as success only when stat shows a directory; a file that appeared meanwhile
    // still fails with mkdir's errno.
    if (::mkdir(dir, mode) != 0) {
        const int saved = errno;
        struct stat st {};
        if (saved == EEXIST && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            return true;
        }
        VLIBC_ERROR_SET(VLIBC_ERR_MKDIR);
        // stat may have changed errno, so mkdir's errno is put back.
        errno = saved;
        return false;
    }
    if (owner.set) {
        // Best effort: the directory is usable without its owner.
        (void)::chown(dir, owner.uid, owner.gid);
    }
    return true;
}

}  // namespace

int VELAFSMkdirP(const char *szPath, const char **pszFailedAt, int replace, int uid, int gid,
                 int mode) {
    SERVICE_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    SERVICE_CHECK_ARG(*szPath != '\0', "0 != *szPath", -1);
    // The copy is cut in place, so szPath stays whole and pszFailedAt can point into it.
    vlibc::UniqueMalloc<char> copy(::strdup(szPath));
    if (!copy) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    // Made before any mkdir so the cleared umask covers every directory made, and restored on
    // every return path.
    const UmaskScope umask_scope(mode != -1);
    const mode_t dir_mode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    Owner owner{uid != -1 || gid != -1, 0, 0};
    if (owner.set) {
        // A -1 for only one id takes the effective id, e.g. uid 1000 with gid -1 gives 1000 and
        // getegid().
        owner.uid = uid == -1 ? ::geteuid() : static_cast<uid_t>(uid);
        owner.gid = gid == -1 ? ::getegid() : static_cast<gid_t>(gid);
    }

    char *path = copy.get();
    const size_t length = std::strlen(path);
    // A leading slash is skipped so the root itself is never stat'ed or created.
    size_t pos = path[0] == '/' ? 1 : 0;
    int result = 0;
    // pos runs up to length inclusive so a final component without a trailing slash is handled at
    // pos == length, e.g. "/a/b" checks "/a" at pos 2 and "/a/b" at pos 4.
    for (; pos <= length; ++pos) {
        if (pos < length && path[pos] != '/') {
            continue;
        }
        // An empty component ("a//b", a trailing "/") adds nothing to look at.
        if (pos == 0 || path[pos - 1] == '/') {
            continue;
        }
        // The last component, a trailing "/" included.
        const bool last = path[pos + std::strspn(path + pos, "/")] == '\0';
        const char saved = path[pos];
        path[pos] = '\0';
        struct stat st {};
        bool ok = true;
        if (::stat(path, &st) != 0) {
            ok = MakeDir(path, dir_mode, owner);
        } else if (!S_ISDIR(st.st_mode)) {
            if (replace) {
                // An unlink failure records 0x3C00 and keeps unlink's errno.
                if (::unlink(path) != 0) {
                    VLIBC_ERROR_SET(VLIBC_ERR_MKDIR);
                    ok = false;
                } else {
                    ok = MakeDir(path, dir_mode, owner);
                }
            } else if (last) {
                errno = EEXIST;
                VLIBC_ERROR_SET(VLIBC_ERR_NOT_A_DIRECTORY_END);
                ok = false;
            } else {
                errno = ENOTDIR;
                VLIBC_ERROR_SET(VLIBC_ERR_NOT_A_DIRECTORY);
                ok = false;
            }
        }
        // Restores the slash, or the terminator when pos == length.
        path[pos] = saved;
        if (!ok) {
            result = -1;
            break;
        }
    }
    // After a full walk pos is length + 1, which min clamps to the terminator; on failure it marks
    // the end of the failing prefix, e.g. "/a/b" failing at "/a" gives szPath + 2.
    if (pszFailedAt) {
        *pszFailedAt = szPath + std::min(pos, length);
    }
    return result;
}
