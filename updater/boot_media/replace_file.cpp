// Replacing one boot file whole: a synced copy beside it, renamed over it, the directory synced.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/boot_media/boot_media.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/file_rewrite.h"

namespace {

bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that reports zero bytes would loop forever, so it ends the copy with EIO set,
        // giving callers that log errno a cause.
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads to end of file; on false, errno is the one left by the failing read or write.
bool CopyData(int in, int out) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!WriteAll(out, buf, static_cast<size_t>(n))) {
            return false;
        }
    }
}

// Removes the temporary name unless the rename took it over.
class TempName {
  public:
    explicit TempName(std::string path) : path_(std::move(path)) {}
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    // errno is saved around the unlink so the caller still sees the error that made the
    // replacement give up.
    ~TempName() {
        if (!committed_) {
            const int saved = errno;
            ::unlink(path_.c_str());
            errno = saved;
        }
    }
    // mkostemp overwrites the trailing "XXXXXX" of this buffer in place, so the name kept here is
    // the one actually created.
    char *data() { return path_.data(); }
    const char *c_str() const { return path_.c_str(); }
    void commit() { committed_ = true; }

  private:
    std::string path_;
    bool committed_ = false;
};

int Replace(const char *source, const char *target) {
    // A source that is a symbolic link fails to open instead of being followed.
    vlibc::UniqueFd in(::open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat from {};
    if (!in || ::fstat(in.get(), &from) != 0) {
        return -1;
    }
    if (!S_ISREG(from.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // The new file takes the owner and mode of the one it replaces, as an overwrite would.
    uid_t uid = from.st_uid;
    gid_t gid = from.st_gid;
    mode_t mode = from.st_mode & 07777;
    // When the target does not exist, the source's own owner and mode are kept.
    const VLIBCLook old = VLIBCFileLook(target, VLIBCLookLinks::NoFollow);
    if (old.result == VLIBCLookResult::Error) {
        errno = old.error;
        return -1;
    }
    if (old.result == VLIBCLookResult::Present) {
        if (!S_ISREG(old.st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        uid = old.st.st_uid;
        gid = old.st.st_gid;
        mode = old.st.st_mode & 07777;
    }

    // Copies left by an earlier cut are removed before a new one is made beside the target.
    UPDTBootRemoveScratch(target);
    TempName temp(std::string(target) + ".XXXXXX");
    vlibc::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out) {
        temp.commit();  // nothing was created
        return -1;
    }
    // Data, owner, mode and fsync all happen before the rename, so the target name never shows a
    // partly written file. close's result is checked because a late write error can surface there.
    // Any failure leaves the temporary name for TempName to unlink.
    if (!CopyData(in.get(), out.get()) || ::fchown(out.get(), uid, gid) != 0 ||
        ::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
        return -1;
    }
    // The temporary file lies in the target's directory, so the rename replaces the target in one
    // step.
    if (::rename(temp.c_str(), target) != 0) {
        return -1;
    }
    temp.commit();
    // The rename itself must reach the disk before the caller builds on it.
    return vlibc::SyncParentDirectory(target) ? 0 : -1;
}

}  // namespace

// Every failure returns -1 with errno set, so callers can log it with %m.
int UPDTBootReplaceFile(const char *source, const char *target) {
    if (!source || !*source || !target || !*target) {
        errno = EINVAL;
        return -1;
    }
    try {
        return Replace(source, target);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}
