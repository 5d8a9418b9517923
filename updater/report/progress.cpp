// The progress record "<letter>:<value>", written under a lock.
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "updater/report/report.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryDelayUs = 337;

// Opens the file for update, or creates it. The fixed names live in the world-writable
// /tmp: a link or a FIFO there is never written, a file somebody else made is replaced.
vlibc::UniqueFile OpenForUpdate(const char *path) {
    const int fd = UPDTReportFileOpen(path, O_RDWR);
    if (fd < 0) {
        return nullptr;
    }
    vlibc::UniqueFile file(::fdopen(fd, "r+"));
    if (!file) {
        ::close(fd);
    }
    return file;
}

bool LockExclusive(int fd, bool wait) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (!wait) {
        return false;
    }
    for (int i = 0; i < kLockRetries; ++i) {
        ::usleep(kLockRetryDelayUs);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int UPDTFileWriteLocked(const char *path, const char *text, bool wait) {
    if (!path || !text) {
        return UPDT_WRITE_OPEN;
    }
    vlibc::UniqueFile file = OpenForUpdate(path);
    if (!file) {
        return UPDT_WRITE_OPEN;
    }
    const int fd = ::fileno(file.get());
    if (!LockExclusive(fd, wait)) {
        return UPDT_WRITE_LOCKED;
    }
    int result = UPDT_WRITE_OK;
    // Flush while the lock is still held so a reader never sees half a record.
    if (std::fputs(text, file.get()) == EOF || std::fflush(file.get()) != 0) {
        result = UPDT_WRITE_FAILED;
    }
    ::flock(fd, LOCK_UN);
    return result;
}

int UPDTProgressWriteTo(const char *path, char letter, int value) {
    if (value > 100) {
        value = 100;
    }
    char record[32];
    std::snprintf(record, sizeof record, "%c:%d:      ", letter, value);
    return UPDTFileWriteLocked(path, record, true);
}

int UPDTProgressSet(char letter, int value) {
    return UPDTProgressWriteTo(UPDT_PROGRESS_FILE, letter, value);
}
