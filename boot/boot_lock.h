// Mounting the boot devices under the machine-wide boot lock.
//
// The lock is a System V semaphore shared with the other writers of the boot media on the
// machine, together with the kernel's count of active writers behind the install flag file.
// Every successful mount holds the lock until its unmount. Every wait has an end: a
// writer that holds the lock longer than the limit makes the mount fail, never hang.
#pragma once

#include <cstddef>
#include <ctime>

// The factory partition: the boot loader lives under "boot/grub/".
inline constexpr char VELA_FACTORY_DEVICE[] = "/dev/velaboot1";
// The boot partition: kernel, ramdisk and their checksum manifest.
inline constexpr char VELA_BOOT_DEVICE[] = "/dev/velaboot2";
// Where either device is mounted, one at a time.
inline constexpr char VELA_BOOT_MOUNT_POINT[] = "/tmp/bootmnt";
// Count of active boot-media writers kept by the kernel: "1" raises it, "0" lowers it.
inline constexpr char VELA_INSTALL_FLAG_FILE[] = "/proc/sys/kernel/vela_install_flag";
// Key of the semaphore that all boot-media writers on the machine share.
inline constexpr int VELA_BOOT_SEM_KEY = 466528270;
// Key of a second semaphore that serialises making a new boot lock ready. Its free value
// is 0, which a new set has from birth, so it needs no initialisation of its own.
inline constexpr int VELA_BOOT_SEM_INIT_KEY = 466528271;

// Modes of VELABootDeviceMount.
enum VELABootMountMode : int {
    VELA_BOOT_UMOUNT = 0,
    VELA_BOOT_MOUNT = 1,
};

// Lock, check (VELABootFsCheck), then mount the factory (boot) partition at
// VELA_BOOT_MOUNT_POINT. 0, or -1 when the check or the mount failed (the lock is then
// already given back) or when another writer kept the lock past the wait limit.
int VELAFactoryMount();
int VELABootMount();
// Unmount VELA_BOOT_MOUNT_POINT, then unlock. 0, or -1 when the device stays mounted
// after a few tries; the lock is then kept, for a later unmount or mount of this process.
int VELAFactoryUmount();
int VELABootUmount();

// Mode VELA_BOOT_MOUNT locks, checks and mounts `device`; any other mode unmounts and
// unlocks.
// The unmount gives back only a lock that the mount took, so it never raises the
// semaphore above its free value.
int VELABootDeviceMount(const char *device, int mode);

// Creates `dir` and mounts `device` on it, as "ext2", else as "vfat". 0 or -1. A busy
// mount point fails at once and silently.
int VELABootFsMount(const char *device, const char *dir);

// The filesystem checker run on an ext2 boot device before each locked mount.
inline constexpr char VELA_BOOT_FSCK[] = "/sbin/e2fsck";
// Checks an ext2 `device` with "e2fsck -p" before it is mounted: a power cut during a
// write leaves it unclean, and nothing may be written into it unchecked. 0 when it is
// clean or the check corrected it, and when it holds no ext2 (or does not exist: the mount
// then reports it); -1, logged, when the check left errors (it needs a manual "e2fsck"),
// could not run, or the device could not be read.
int VELABootFsCheck(const char *device);

// Waits (bounded) for the semaphore, then raises the install count. 1, or 0 when the lock
// was not taken (the semaphore is then not held). A process that already holds the lock
// does not wait on itself: the call only raises the count if it is not raised.
int VELABootLock();
// Lowers the install count, then signals the semaphore, each only if this process raised
// or holds it. 1, or 0 if either step failed; a semaphore that could not be signalled
// stays held, and the next lock of this process takes it as its own.
int VELABootUnlock();
// Finds the semaphore, creating it free when this is its first user, and waits (bounded)
// until it is ready; a set whose creator died before making it ready is made ready here.
// 1 with its id in `semid`, or 0.
int VELABootSemGet(int *semid);
// Signals the semaphore, retrying a few times. 1 or 0.
int VELABootSemSignal();
// Whether the model has boot partitions: always 1 on this platform.
int VELABootIsPresent();

// Seams for the unit tests: shorter limits for the lock's waits, and stand-ins for the
// system calls whose failures cannot be brought about on demand. Zero or null members keep
// the defaults; each call replaces all of them.
struct sembuf;
struct VELABootLockTestHooks {
    // A wait for the semaphore; 15 minutes by default.
    int waitLimitMs = 0;
    // A wait for another process to make a new semaphore ready; 5 seconds by default.
    int initWaitMs = 0;
    int (*semtimedop)(int semid, struct sembuf *ops, size_t count,
                      const struct timespec *timeout) = nullptr;
    int (*umount2)(const char *target, int flags) = nullptr;
};
void VELABootLockSetTestHooks(const VELABootLockTestHooks &hooks);
