#include "boot/boot_lock.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The lock's messages name this unit with its folder.
constexpr char kSourceName[] = "boot/boot_lock.cpp";
#define BOOT_LOG(fmt, ...) \
    ::syslog(LOG_ERR, "%s(%d): " fmt, kSourceName, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

constexpr unsigned long kMountFlags = MS_SILENT;
// Only root may wait on or signal the lock: another user holding it would stop every
// update, one raising it would let two writers mount a boot device at once.
constexpr int kSemPermissions = 0600;

// Rewriting the boot media takes minutes; a writer that holds the lock far longer than
// that is stuck, and waiting on would only hide it.
constexpr milliseconds kWaitLimit = std::chrono::minutes(15);
// A creator makes its new set ready within microseconds; after this long it has died.
constexpr milliseconds kInitWait = std::chrono::seconds(5);
constexpr milliseconds kInitPoll{10};
constexpr int kSignalTries = 5;
constexpr milliseconds kSignalPause{100};
constexpr int kUmountTries = 5;
constexpr milliseconds kUmountPause{200};

VELABootLockTestHooks g_hooks;

milliseconds WaitLimit() {
    return g_hooks.waitLimitMs > 0 ? milliseconds(g_hooks.waitLimitMs) : kWaitLimit;
}

milliseconds InitWait() {
    return g_hooks.initWaitMs > 0 ? milliseconds(g_hooks.initWaitMs) : kInitWait;
}

int SysSemTimedOp(int semid, struct sembuf *ops, size_t count, const struct timespec *timeout) {
    return g_hooks.semtimedop ? g_hooks.semtimedop(semid, ops, count, timeout)
                              : ::semtimedop(semid, ops, count, timeout);
}

int SysUmount2(const char *target, int flags) {
    return g_hooks.umount2 ? g_hooks.umount2(target, flags) : ::umount2(target, flags);
}

// What this process holds. The semaphore is taken and the count raised by the lock and
// given back by the unlock; each is remembered apart, so that a lock never waits on a
// semaphore that this process already holds (a signal that failed leaves it held) and the
// count is raised and lowered once per holding. Each is kept with the id of the process:
// a child made by fork holds neither (the kernel does not pass on the semaphore's undo).
pid_t g_sem_holder = 0;
pid_t g_count_raiser = 0;

bool SemHeld() {
    return g_sem_holder == ::getpid();
}

bool CountRaised() {
    return g_count_raiser == ::getpid();
}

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

// Performs `ops` as one, waiting at most `limit` when it is given (then EAGAIN), else not
// at all beyond what the operations themselves allow. 0 or -1 with errno.
int SemOps(int semid, struct sembuf *ops, size_t count, std::optional<milliseconds> limit) {
    const Clock::time_point deadline = Clock::now() + limit.value_or(milliseconds(0));
    for (;;) {
        struct timespec timeout {};
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(deadline - Clock::now(), Clock::duration::zero()));
            timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        }
        if (SysSemTimedOp(semid, ops, count, limit ? &timeout : nullptr) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

enum class Readiness { kReady, kNotReady, kError };

// A set is ready once any operation went through (sem_otime is set) or a writer that
// does not mark it gave it a value.
Readiness SemReadiness(int semid) {
    struct semid_ds ds {};
    SemArg arg{};
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) != 0) {
        return Readiness::kError;
    }
    if (ds.sem_otime != 0) {
        return Readiness::kReady;
    }
    const int value = semctl(semid, 0, GETVAL);
    if (value < 0) {
        return Readiness::kError;
    }
    return value > 0 ? Readiness::kReady : Readiness::kNotReady;
}

// Gives `op` a few tries; a root-only semaphore that refuses once is rare, one that
// stays taken because of it stops every later writer.
bool SemOpRetrying(int semid, struct sembuf op) {
    for (int attempt = 0; attempt < kSignalTries; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(kSignalPause);
        }
        if (SemOps(semid, &op, 1, std::nullopt) == 0) {
            return true;
        }
    }
    return false;
}

// Makes the new set `semid` free, once: its creator, and any user that finds it still
// unready after kInitWait, does this under a guard semaphore and looks again under it, so
// two of them never both raise it. The value goes from 0 to 1 only (a writer that sets it
// without marking may have been first), and without SEM_UNDO, since the free value must
// outlive this process.
bool MakeSemReady(int semid, bool created) {
    const int guard = semget(VELA_BOOT_SEM_INIT_KEY, 1, IPC_CREAT | kSemPermissions);
    if (guard < 0) {
        const int err = errno;
        BOOT_LOG("failed to get the boot lock's guard (errno:%d)", err);
        return false;
    }
    RestrictSem(guard);
    struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    if (SemOps(guard, take, 2, WaitLimit()) != 0) {
        const int err = errno;
        BOOT_LOG("failed to take the boot lock's guard (errno:%d)", err);
        return false;
    }
    bool ready = false;
    switch (SemReadiness(semid)) {
        case Readiness::kReady:
            ready = true;
            break;
        case Readiness::kError:
            break;
        case Readiness::kNotReady: {
            struct sembuf init[2] = {{0, 0, IPC_NOWAIT}, {0, 1, 0}};
            ready = SemOps(semid, init, 2, std::nullopt) == 0 || errno == EAGAIN;
            if (ready && !created) {
                BOOT_LOG("made boot lock semaphore %d ready: its creator stopped before", semid);
            }
            break;
        }
    }
    // Should the guard stay taken, the kernel gives it back when this process ends.
    if (!SemOpRetrying(guard, {0, -1, SEM_UNDO | IPC_NOWAIT})) {
        const int err = errno;
        BOOT_LOG("failed to give back the boot lock's guard (errno:%d)", err);
    }
    if (!ready) {
        BOOT_LOG("failed to make boot lock semaphore %d ready", semid);
    }
    return ready;
}

// Waits (bounded) for the creator of `semid` to make it ready, then makes it ready here.
bool AwaitSemReady(int semid) {
    const Clock::time_point deadline = Clock::now() + InitWait();
    for (;;) {
        switch (SemReadiness(semid)) {
            case Readiness::kReady:
                return true;
            case Readiness::kError:
                return false;
            case Readiness::kNotReady:
                break;
        }
        if (Clock::now() >= deadline) {
            return MakeSemReady(semid, false);
        }
        std::this_thread::sleep_for(kInitPoll);
    }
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
        // First user on the machine: the lock starts free. A set is marked ready by the
        // operation that frees it, so a creator that dies before leaves a set that the next
        // user recognises and frees.
        if (!MakeSemReady(id, true)) {
            return 0;
        }
    } else if (errno == EEXIST) {
        id = semget(VELA_BOOT_SEM_KEY, 1, kSemPermissions);
        if (id < 0) {
            return 0;
        }
        RestrictSem(id);
        if (!AwaitSemReady(id)) {
            return 0;
        }
    } else {
        return 0;
    }
    *semid = id;
    return 1;
}

int VELABootSemSignal() {
    for (int attempt = 0; attempt < kSignalTries; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(kSignalPause);
        }
        int semid = -1;
        if (!VELABootSemGet(&semid)) {
            ::syslog(LOG_ERR, "VELABootSemGet fail\n");
            continue;
        }
        struct sembuf op {
            0, 1, SEM_UNDO
        };
        if (SemOps(semid, &op, 1, std::nullopt) == 0) {
            return 1;
        }
        const int err = errno;
        ::syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, err);
    }
    return 0;
}

namespace {

// Gives back the semaphore this process holds. A failure leaves it held, and known to be.
bool ReleaseSem() {
    if (!VELABootSemSignal()) {
        ::syslog(LOG_ERR, "Signal fail");
        return false;
    }
    g_sem_holder = 0;
    return true;
}

enum class LockOutcome { kTaken, kBusy, kFailed };

LockOutcome TakeLock() {
    if (SemHeld()) {
        BOOT_LOG("boot lock already held by this process");
    } else {
        int semid = -1;
        if (!VELABootSemGet(&semid)) {
            ::syslog(LOG_ERR, "VELABootSemGet fail\n");
            ::syslog(LOG_ERR, "Wait fail");
            return LockOutcome::kFailed;
        }
        struct sembuf op {
            0, -1, SEM_UNDO
        };
        if (SemOps(semid, &op, 1, WaitLimit()) != 0) {
            const int err = errno;
            ::syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, err);
            if (err == EAGAIN) {
                BOOT_LOG("boot lock still taken by another writer after %lld ms, giving up",
                         static_cast<long long>(WaitLimit().count()));
            }
            ::syslog(LOG_ERR, "Wait fail");
            return err == EAGAIN ? LockOutcome::kBusy : LockOutcome::kFailed;
        }
        g_sem_holder = ::getpid();
    }
    if (!CountRaised() && VELABootIsPresent()) {
        switch (WriteInstallFlag('1')) {
            case FlagWrite::kOk:
                break;
            case FlagWrite::kOpenFailed:
                BOOT_LOG("failed to open %s", VELA_INSTALL_FLAG_FILE);
                ReleaseSem();
                return LockOutcome::kFailed;
            case FlagWrite::kWriteFailed:
                BOOT_LOG("failed to inc refcnt on %s", VELA_INSTALL_FLAG_FILE);
                ReleaseSem();
                return LockOutcome::kFailed;
        }
        g_count_raiser = ::getpid();
    }
    return LockOutcome::kTaken;
}

}  // namespace

int VELABootLock() {
    return TakeLock() == LockOutcome::kTaken ? 1 : 0;
}

int VELABootUnlock() {
    int result = 1;
    if (CountRaised() && VELABootIsPresent()) {
        // A count that could not be lowered stays known as raised: the next unlock tries
        // again and the next lock does not raise it twice.
        switch (WriteInstallFlag('0')) {
            case FlagWrite::kOk:
                g_count_raiser = 0;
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
    if (SemHeld() && !ReleaseSem()) {
        result = 0;
    }
    return result;
}

void VELABootLockSetTestHooks(const VELABootLockTestHooks &hooks) {
    g_hooks = hooks;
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

namespace {

enum class Unmount { kDone, kNotMounted, kFailed };

// Unmounts the top mount at the mount point, never following a link planted in its place.
// A busy or failing unmount gets a few more tries, each after a sync and a pause: a
// program that just closed its last file there may need a moment.
Unmount UnmountTop(int *err) {
    for (int attempt = 0; attempt < kUmountTries; ++attempt) {
        if (attempt > 0) {
            ::sync();
            std::this_thread::sleep_for(kUmountPause);
        }
        if (SysUmount2(VELA_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) == 0) {
            return Unmount::kDone;
        }
        *err = errno;
        // Not a mount point, or no mount point at all: nothing is mounted there.
        if (*err == EINVAL || *err == ENOENT) {
            return Unmount::kNotMounted;
        }
    }
    return Unmount::kFailed;
}

// With the lock held nobody else may have a boot device mounted: whatever is still there
// was left by a writer that died between its mount and its unmount (or by this process,
// when its unmount failed). Mounting over it would stack the new mount on top and leave
// the old one behind, so it goes first; false when it cannot.
bool ClearAbandonedMounts() {
    constexpr int kMaxStacked = 16;
    for (int i = 0; i < kMaxStacked; ++i) {
        int err = 0;
        switch (UnmountTop(&err)) {
            case Unmount::kDone:
                BOOT_LOG("unmounted %s left by an interrupted writer", VELA_BOOT_MOUNT_POINT);
                break;
            case Unmount::kNotMounted:
                return true;
            case Unmount::kFailed:
                BOOT_LOG("failed to unmount %s left by an interrupted writer (errno:%d)",
                         VELA_BOOT_MOUNT_POINT, err);
                return false;
        }
    }
    BOOT_LOG("too many mounts left at %s", VELA_BOOT_MOUNT_POINT);
    return false;
}

}  // namespace

int VELABootDeviceMount(const char *device, int mode) {
    if (mode == VELA_BOOT_MOUNT) {
        // A lock failure is logged inside and does not stop the mount, except when another
        // writer still holds the lock after the wait limit: it is at the boot media now.
        const LockOutcome lock = TakeLock();
        if (lock == LockOutcome::kBusy) {
            return -1;
        }
        const bool locked = lock == LockOutcome::kTaken;
        if (locked) {
            if (!ClearAbandonedMounts()) {
                // A lock kept for this process's own mount that would not go stays with it.
                if (!g_mount_holds_lock) {
                    VELABootUnlock();
                }
                return -1;
            }
            g_mount_holds_lock = false;
        }
        // Checked once the mounts left behind are gone: e2fsck refuses a mounted device.
        if (VELABootFsCheck(device) != 0 || VELABootFsMount(device, VELA_BOOT_MOUNT_POINT) != 0) {
            if (locked) {
                VELABootUnlock();
            }
            return -1;
        }
        g_mount_holds_lock = locked;
        return 0;
    }
    int err = 0;
    if (UnmountTop(&err) == Unmount::kFailed) {
        // The device stays mounted: the lock stays held, so no other writer comes to it;
        // the kernel gives the semaphore back when this process ends.
        BOOT_LOG("failed to unmount %s (errno:%d)", VELA_BOOT_MOUNT_POINT, err);
        return -1;
    }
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
