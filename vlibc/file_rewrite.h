// Atomic replacement of a file, shared by the routines that rewrite key-value files.
#pragma once

#include <array>
#include <cstdio>

#include <sys/types.h>

#include "vlibc/vlibc_raii.h"

namespace vlibc {

// The new content goes into a temporary file "<path>.XXXXXX" beside the old one, which is
// flushed, given the old owner, group and mode, synced, and renamed over the path; the
// rename is the only step that changes what the path names. Until Commit() has succeeded
// the destructor closes the temporary file and removes its name, so an aborted rewrite
// leaves the old file as it was and nothing behind.
//
// The methods return 0 or a VLIBC error code that the calling routine records itself, so
// the record names the routine's own unit.
class AtomicRewrite {
  public:
    AtomicRewrite() = default;
    AtomicRewrite(const AtomicRewrite &) = delete;
    AtomicRewrite &operator=(const AtomicRewrite &) = delete;
    ~AtomicRewrite();

    // `input` is the old file at `path`, open for reading; `path` must outlive this object.
    // Takes its owner and mode and refuses a directory (VLIBC_ERR_STAT, VLIBC_ERR_OPEN),
    // then creates the temporary file (VLIBC_ERR_OPEN).
    int Begin(const char *path, FILE *input);

    // Where the new content is written; null before a successful Begin().
    FILE *stream() const { return out_.get(); }

    // Flush, fchown, fchmod, fsync and close (VLIBC_ERR_WRITE), rename over the path
    // (VLIBC_ERR_RENAME), then fsync the directory (VLIBC_ERR_WRITE: the path already names
    // the new content, which may not have reached the disk).
    int Commit();

  private:
    const char *path_ = nullptr;
    std::array<char, 4096> temp_{};
    bool temp_exists_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mode_ = 0;
    UniqueFile out_;
};

// Syncs the directory that holds `path`, so that a rename into it has reached the disk.
// False (errno set) when the directory cannot be opened or synced.
bool SyncParentDirectory(const char *path);

}  // namespace vlibc
