// Mounting the boot devices under the machine-wide boot lock.
//
// The lock is a System V semaphore shared with the other writers of the boot media on the
// machine, together with the kernel's count of active writers behind the install flag file.
// Every successful mount holds the lock until its unmount.
#pragma once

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

// Modes of VELABootDeviceMount.
enum VELABootMountMode : int {
    VELA_BOOT_UMOUNT = 0,
    VELA_BOOT_MOUNT = 1,
};

// Lock, then mount the factory (boot) partition at VELA_BOOT_MOUNT_POINT. 0, or -1 when
// the mount failed; the lock is then already given back.
int VELAFactoryMount();
int VELABootMount();
// Unmount VELA_BOOT_MOUNT_POINT, then unlock. Always 0.
int VELAFactoryUmount();
int VELABootUmount();

// Mode VELA_BOOT_MOUNT locks and mounts `device`; any other mode unmounts and unlocks.
// The unmount gives back only a lock that the mount took, so it never raises the
// semaphore above its free value.
int VELABootDeviceMount(const char *device, int mode);

// Creates `dir` and mounts `device` on it, as "ext2", else as "vfat". 0 or -1. A busy
// mount point fails at once and silently.
int VELABootFsMount(const char *device, const char *dir);

// Waits for the semaphore, then raises the install count. 1, or 0 when the lock was not
// taken (the semaphore is then not held).
int VELABootLock();
// Lowers the install count, then signals the semaphore. 1, or 0 if either step failed.
int VELABootUnlock();
// Finds the semaphore, creating it free when this is its first user. 1 with its id in
// `semid`, or 0.
int VELABootSemGet(int *semid);
// Signals the semaphore. 1 or 0.
int VELABootSemSignal();
// Whether the model has boot partitions: always 1 on this platform.
int VELABootIsPresent();
