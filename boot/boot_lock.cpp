#include "boot/boot_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

// The lock's messages name this unit with its folder.
constexpr char kSourceName[] = "boot/boot_lock.cpp";
#define BOOT_LOG(fmt, ...) \
    ::syslog(LOG_ERR, "%s(%d): " fmt, kSourceName, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

constexpr unsigned long kMountFlags = MS_SILENT;
// Only root may wait on or signal the lock: another user holding it would stop every
// update, one raising it would let two writers mount a boot device at once.
constexpr int kSemPermissions = 0600;

// Whether the current mount holds the boot lock. A mount goes on when its lock could not
// be taken; the unmount must then neither lower the count nor signal a semaphore that
// this process does not hold, or the semaphore would rise above 1 and admit two writers.
bool g_mount_holds_lock = false;

union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// A set made earlier by a program that opened it to everybody is closed to other users;
// root programs that share it are unaffected. Failing to do so leaves the lock usable.
void RestrictSem(int semid) {
    struct semid_ds ds {};
    SemArg arg{};
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) == 0 && (ds.sem_perm.mode & 0077) != 0) {
        ds.sem_perm.mode = kSemPermissions;
        semctl(semid, 0, IPC_SET, arg);
    }
}

int SemOp(int semid, short change) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = change;
    op.sem_flg = SEM_UNDO;
    int rc;
    do {
        rc = semop(semid, &op, 1);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Writes the one character `value` to the install flag file; the open failure and the
// short write are told apart for the log.
enum class FlagWrite { kOk, kOpenFailed, kWriteFailed };
FlagWrite WriteInstallFlag(char value) {
    vlibc::UniqueFd fd(::open(VELA_INSTALL_FLAG_FILE, O_RDWR | O_CLOEXEC));
    if (!fd) {
        return FlagWrite::kOpenFailed;
    }
    return VLIBCProcWrite(fd.get(), &value, 1) == 1 ? FlagWrite::kOk : FlagWrite::kWriteFailed;
}

bool MkdirP(const char *dir) {
    return VLIBCProcRun("/bin/mkdir", "-p", "--", dir, nullptr) == 0;
}

// Creates the mount point. The name is fixed under /tmp, where anybody may plant a
// symbolic link before us and mount(2) would follow it: a link is removed first, and only
// a real directory owned by us is used.
bool PrepareMountPoint(const char *dir) {
    struct stat st {};
    if (::lstat(dir, &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(dir) != 0) {
        return false;
    }
    if (!MkdirP(dir) || ::lstat(dir, &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

int VELABootIsPresent() {
    return 1;
}

int VELABootSemGet(int *semid) {
    if (!semid) {
        return 0;
    }
    int id = semget(VELA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | kSemPermissions);
    if (id >= 0) {
        // First user on the machine: the lock starts free.
        SemArg arg{};
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) < 0) {
            return 0;
        }
    } else if (errno == EEXIST) {
        id = semget(VELA_BOOT_SEM_KEY, 1, kSemPermissions);
        if (id < 0) {
            return 0;
        }
        RestrictSem(id);
    } else {
        return 0;
    }
    *semid = id;
    return 1;
}

int VELABootSemSignal() {
    int semid = -1;
    if (!VELABootSemGet(&semid)) {
        ::syslog(LOG_ERR, "VELABootSemGet fail\n");
        return 0;
    }
    if (SemOp(semid, 1) < 0) {
        const int err = errno;
        ::syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, err);
        return 0;
    }
    return 1;
}

int VELABootLock() {
    int semid = -1;
    if (!VELABootSemGet(&semid)) {
        ::syslog(LOG_ERR, "VELABootSemGet fail\n");
        ::syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (SemOp(semid, -1) < 0) {
        const int err = errno;
        ::syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, err);
        ::syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (VELABootIsPresent()) {
        switch (WriteInstallFlag('1')) {
            case FlagWrite::kOk:
                break;
            case FlagWrite::kOpenFailed:
                BOOT_LOG("failed to open %s", VELA_INSTALL_FLAG_FILE);
                VELABootSemSignal();
                return 0;
            case FlagWrite::kWriteFailed:
                BOOT_LOG("failed to inc refcnt on %s", VELA_INSTALL_FLAG_FILE);
                VELABootSemSignal();
                return 0;
        }
    }
    return 1;
}

int VELABootUnlock() {
    int result = 1;
    if (VELABootIsPresent()) {
        switch (WriteInstallFlag('0')) {
            case FlagWrite::kOk:
                break;
            case FlagWrite::kOpenFailed:
                BOOT_LOG("failed to open %s", VELA_INSTALL_FLAG_FILE);
                result = 0;
                break;
            case FlagWrite::kWriteFailed:
                BOOT_LOG("failed to dec refcnt on %s", VELA_INSTALL_FLAG_FILE);
                result = 0;
                break;
        }
    }
    if (!VELABootSemSignal()) {
        ::syslog(LOG_ERR, "Signal fail");
    }
    return result;
}

int VELABootFsMount(const char *device, const char *dir) {
    if (!device || !dir) {
        return -1;
    }
    if (!PrepareMountPoint(dir)) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (::mount(device, dir, "ext2", kMountFlags, nullptr) == 0) {
        return 0;
    }
    // Busy mount point: no second attempt and no message.
    if (errno == EBUSY) {
        return -1;
    }
    if (::mount(device, dir, "vfat", kMountFlags, nullptr) == 0) {
        return 0;
    }
    const int err = errno;
    if (err == EBUSY) {
        return -1;
    }
    BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, dir, err);
    return -1;
}

// With the lock held nobody else may have a boot device mounted: whatever is still there
// was left by a writer that died between its mount and its unmount. Mounting over it would
// stack the new mount on top and leave the old one behind, so it goes first.
static void ClearAbandonedMounts() {
    constexpr int kMaxStacked = 16;
    for (int i = 0; i < kMaxStacked && ::umount2(VELA_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0;
         ++i) {
        BOOT_LOG("unmounted %s left by an interrupted writer", VELA_BOOT_MOUNT_POINT);
    }
}

int VELABootDeviceMount(const char *device, int mode) {
    if (mode == VELA_BOOT_MOUNT) {
        // A lock failure is logged inside and does not stop the mount.
        const bool locked = VELABootLock() == 1;
        if (locked) {
            ClearAbandonedMounts();
        }
        if (VELABootFsMount(device, VELA_BOOT_MOUNT_POINT) != 0) {
            if (locked) {
                VELABootUnlock();
            }
            return -1;
        }
        g_mount_holds_lock = locked;
        return 0;
    }
    // Never follow a link planted in place of the mount point.
    ::umount2(VELA_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
    if (g_mount_holds_lock) {
        g_mount_holds_lock = false;
        VELABootUnlock();
    }
    return 0;
}

int VELAFactoryMount() {
    return VELABootDeviceMount(VELA_FACTORY_DEVICE, VELA_BOOT_MOUNT);
}

int VELAFactoryUmount() {
    return VELABootDeviceMount(VELA_FACTORY_DEVICE, VELA_BOOT_UMOUNT);
}

int VELABootMount() {
    return VELABootDeviceMount(VELA_BOOT_DEVICE, VELA_BOOT_MOUNT);
}

int VELABootUmount() {
    return VELABootDeviceMount(VELA_BOOT_DEVICE, VELA_BOOT_UMOUNT);
}
