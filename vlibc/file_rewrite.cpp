#include "vlibc/file_rewrite.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/vlibc_error.h"

namespace vlibc {

AtomicRewrite::~AtomicRewrite() {
    out_.reset();
    if (temp_exists_) {
        ::unlink(temp_.data());
    }
}

int AtomicRewrite::Begin(const char *path, FILE *input) {
    struct stat st {};
    if (::fstat(::fileno(input), &st) != 0) {
        return VLIBC_ERR_STAT;
    }
    if (S_ISDIR(st.st_mode)) {
        return VLIBC_ERR_OPEN;
    }
    path_ = path;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
    mode_ = st.st_mode & 07777;

    const int n = std::snprintf(temp_.data(), temp_.size(), "%s.XXXXXX", path);
    if (n < 0 || static_cast<size_t>(n) >= temp_.size()) {
        return VLIBC_ERR_OPEN;
    }
    UniqueFd fd(::mkostemp(temp_.data(), O_CLOEXEC));
    if (!fd) {
        return VLIBC_ERR_OPEN;
    }
    temp_exists_ = true;
    out_.reset(::fdopen(fd.get(), "w"));
    if (!out_) {
        return VLIBC_ERR_OPEN;
    }
    fd.release();
    return 0;
}

int AtomicRewrite::Commit() {
    if (!out_) {
        return VLIBC_ERR_WRITE;
    }
    if (std::fflush(out_.get()) != 0) {
        return VLIBC_ERR_WRITE;
    }
    const int fd = ::fileno(out_.get());
    // Owner before mode: a change of owner clears the set-id bits. Both before the fsync, so
    // that a cut never leaves the new file with the temporary file's owner or mode.
    if (::fchown(fd, uid_, gid_) != 0 || ::fchmod(fd, mode_) != 0 || ::fsync(fd) != 0) {
        return VLIBC_ERR_WRITE;
    }
    if (std::fclose(out_.release()) != 0) {
        return VLIBC_ERR_WRITE;
    }
    if (std::rename(temp_.data(), path_) != 0) {
        return VLIBC_ERR_RENAME;
    }
    temp_exists_ = false;
    // On a file system without a journal the old file's blocks are free once it is renamed
    // over, and the next write may take them; until the directory reaches the disk the old
    // name still points at them. Sync it before anything else is written.
    return SyncParentDirectory(path_) ? 0 : VLIBC_ERR_WRITE;
}

bool SyncParentDirectory(const char *path) {
    const std::string_view whole(path);
    const size_t slash = whole.rfind('/');
    const std::string dir = slash == std::string_view::npos ? std::string(".")
                            : slash == 0                    ? std::string("/")
                                                            : std::string(whole.substr(0, slash));
    const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

}  // namespace vlibc
