#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <csignal>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "tests/support/loop_device.h"
#include "tests/support/private_root_tools.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/boot/boot_test_util.h"
#include "vlibc/vlibc_raii.h"

namespace {

using boottest::Exists;
using boottest::WriteFile;

constexpr char kKernelDir[] = "/proc/sys/kernel";

// The semaphore's value, or -1 while nobody has created it.
int SemValue() {
    const int id = semget(VELA_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

int SemWaiters() {
    const int id = semget(VELA_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

long FsType(const char *path) {
    struct statfs st {};
    return ::statfs(path, &st) == 0 ? static_cast<long>(st.f_type) : -1;
}

// The error of mounting `device` as "vfat", the last type the lock tries.
int VfatErrno(const char *device) {
    std::filesystem::create_directories("/probe");
    if (::mount(device, "/probe", "vfat", MS_SILENT, nullptr) == 0) {
        ::umount("/probe");
        return 0;
    }
    return errno;
}

std::string MountFailedMessage(const char *device) {
    return std::string("failed to mount boot device ") + device +
           " /tmp/bootmnt (errno:" + std::to_string(VfatErrno(device)) + ")";
}

bool KernelHasVfat() {
    std::ifstream filesystems("/proc/filesystems");
    for (std::string line; std::getline(filesystems, line);) {
        if (line.ends_with("\tvfat")) {
            return true;
        }
    }
    return false;
}

// Whether `line` is one of the lock's "%s(%d): " messages with `text`.
bool IsLockMessage(const std::string &line, const std::string &text) {
    const std::string head = "boot/boot_lock.cpp(";
    const std::string tail = "): " + text;
    if (!line.starts_with(head) || !line.ends_with(tail) ||
        line.size() <= head.size() + tail.size()) {
        return false;
    }
    const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

enum class Flag { kFifo, kMissing, kFull };

// What the boot lock touches, inside a private root: device nodes under /dev (a tmpfs that
// allows them), the install flag file and the system log. With a FIFO as the flag file,
// every character written to it is kept for TakeFlag().
class Appliance {
  public:
    explicit Appliance(Flag flag) {
        std::filesystem::create_directories("/dev");
        EXPECT_EQ(::mount("dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755"), 0);
        // Where the programs the lock runs send their output.
        EXPECT_EQ(::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
        // The checker each mount runs first, where the platform has it.
        std::filesystem::create_directories("/sbin");
        EXPECT_EQ(::symlink("/usr/sbin/e2fsck", VELA_BOOT_FSCK), 0);
        std::filesystem::create_directories(kKernelDir);
        if (flag == Flag::kFifo) {
            EXPECT_EQ(::mkfifo(VELA_INSTALL_FLAG_FILE, 0644), 0);
            flag_reader_.reset(::open(VELA_INSTALL_FLAG_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            EXPECT_TRUE(flag_reader_);
        } else if (flag == Flag::kFull) {
            // The flag file exists but no byte can be written to it.
            EXPECT_EQ(::mount("kernel", kKernelDir, "tmpfs", 0, "size=4k"), 0);
            WriteFile(VELA_INSTALL_FLAG_FILE, "");
            vlibc::UniqueFd filler(::open("/proc/sys/kernel/filler", O_WRONLY | O_CREAT, 0600));
            const std::string block(4096, 'f');
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
        }
        log_.emplace();
    }

    void AddDevice(const char *path, const testsupport::LoopDevice &loop) {
        EXPECT_EQ(::mknod(path, S_IFBLK | 0600, loop.dev()), 0);
    }

    // The characters written to the flag file since the last call.
    std::string TakeFlag() {
        std::string text;
        char buf[64];
        ssize_t n;
        while ((n = ::read(flag_reader_.get(), buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    std::vector<std::string> TakeLog() {
        std::vector<std::string> lines;
        for (const auto &line : log_->Take()) {
            lines.push_back(line.text);
        }
        return lines;
    }

  private:
    vlibc::UniqueFd flag_reader_;
    std::optional<testsupport::SyslogCapture> log_;
};

// Images on loop devices, made and attached by the test process; the body of a test runs
// in a private root and sees them through the nodes it makes.
class BootLock : public ::testing::Test {
  public:
    // An ext2 image holding one file, `marker`.
    const testsupport::LoopDevice &Ext2(const std::string &marker = "zImage") {
        std::optional<testsupport::LoopDevice> &loop = marker == "zImage" ? ext2_ : other_ext2_;
        if (!loop) {
            const std::string source = scratch_.path() + "/files-" + marker;
            std::filesystem::create_directories(source);
            WriteFile(source + "/" + marker, marker);
            const std::string image = scratch_.path() + "/" + marker + ".img";
            boottest::MakeImage(image, 2048, {"/usr/sbin/mkfs.ext2", "-q", "-F", "-d", source});
            loop.emplace(image);
        }
        return *loop;
    }
    // An ext2 image holding "zImage", then changed by the debugfs requests `edits` (for
    // damage a power cut leaves: "ssv state 0" marks it as not cleanly unmounted).
    const testsupport::LoopDevice &Damaged(const std::vector<std::string> &edits) {
        if (!damaged_) {
            const std::string source = scratch_.path() + "/files-damaged";
            std::filesystem::create_directories(source);
            WriteFile(source + "/zImage", "zImage");
            WriteFile(source + "/rd.gz", "rd.gz");
            const std::string image = scratch_.path() + "/damaged.img";
            boottest::MakeImage(image, 2048, {"/usr/sbin/mkfs.ext2", "-q", "-F", "-d", source});
            for (const std::string &edit : edits) {
                boottest::Run({"/usr/sbin/debugfs", "-w", "-R", edit, image});
            }
            damaged_.emplace(image);
        }
        return *damaged_;
    }
    const testsupport::LoopDevice &Vfat() {
        if (!vfat_) {
            const std::string image = scratch_.path() + "/vfat.img";
            boottest::MakeImage(image, 2048, {"/usr/sbin/mkfs.vfat"});
            vfat_.emplace(image);
        }
        return *vfat_;
    }
    const testsupport::LoopDevice &Blank() {
        if (!blank_) {
            const std::string image = scratch_.path() + "/blank.img";
            boottest::MakeImage(image, 2048, {});
            blank_.emplace(image);
        }
        return *blank_;
    }

  protected:
    testsupport::TempDir scratch_;
    std::optional<testsupport::LoopDevice> ext2_;
    std::optional<testsupport::LoopDevice> other_ext2_;
    std::optional<testsupport::LoopDevice> vfat_;
    std::optional<testsupport::LoopDevice> blank_;
    std::optional<testsupport::LoopDevice> damaged_;
};

::testing::AssertionResult InRoot(const std::function<void()> &body) {
    return testsupport::RunInPrivateRootWithTools({"tmp", "elsewhere"}, body);
}

// Each mount holds the semaphore (0) and has raised the count; its unmount lowers the count
// and gives the semaphore back (1).
TEST_F(BootLock, MountHoldsTheLockUntilUnmount) {
    const testsupport::LoopDevice &boot = Ext2("zImage");
    const testsupport::LoopDevice &factory = Ext2("GRUB_VER");
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, boot);
        appliance.AddDevice(VELA_FACTORY_DEVICE, factory);
        EXPECT_EQ(SemValue(), -1);
        struct Partition {
            int (*mount)();
            int (*umount)();
            const char *marker;
        };
        for (const Partition &p : {Partition{VELABootMount, VELABootUmount, "zImage"},
                                   Partition{VELAFactoryMount, VELAFactoryUmount, "GRUB_VER"},
                                   Partition{VELABootMount, VELABootUmount, "zImage"}}) {
            SCOPED_TRACE(p.marker);
            const std::string marker = std::string(VELA_BOOT_MOUNT_POINT) + "/" + p.marker;
            ASSERT_EQ(p.mount(), 0);
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(appliance.TakeFlag(), "1");
            EXPECT_TRUE(Exists(marker));
            EXPECT_EQ(p.umount(), 0);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(appliance.TakeFlag(), "0");
            EXPECT_FALSE(Exists(marker));
        }
        EXPECT_EQ(appliance.TakeLog(), std::vector<std::string>{});
    }));
}

// A device that is not ext2 is mounted as vfat.
TEST_F(BootLock, VfatWhenNotExt2) {
    if (!KernelHasVfat()) {
        GTEST_SKIP() << "this kernel has no vfat";
    }
    const testsupport::LoopDevice &vfat = Vfat();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_FACTORY_DEVICE, vfat);
        ASSERT_EQ(VELAFactoryMount(), 0);
        EXPECT_EQ(FsType(VELA_BOOT_MOUNT_POINT), MSDOS_SUPER_MAGIC);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VELAFactoryUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "10");
        EXPECT_EQ(appliance.TakeLog(), std::vector<std::string>{});
    }));
}

// Whether `line` is one of the check's "%s(%d): " messages with `text`.
bool IsCheckMessage(const std::string &line, const std::string &text) {
    const std::string head = "boot/boot_fs_check.cpp(";
    const std::string tail = "): " + text;
    if (!line.starts_with(head) || !line.ends_with(tail) ||
        line.size() <= head.size() + tail.size()) {
        return false;
    }
    const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// A cut during a write leaves the filesystem marked unclean; what "e2fsck -p" can mend is
// mended before the mount, and logged.
TEST_F(BootLock, MountMendsWhatTheCheckCan) {
    const testsupport::LoopDevice &damaged = Damaged({"ssv free_blocks_count 17", "ssv state 0"});
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, damaged);
        ASSERT_EQ(VELABootMount(), 0);
        EXPECT_EQ(FsType(VELA_BOOT_MOUNT_POINT), EXT2_SUPER_MAGIC);
        EXPECT_TRUE(Exists(std::string(VELA_BOOT_MOUNT_POINT) + "/zImage"));
        EXPECT_EQ(VELABootUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "10");
        const std::vector<std::string> log = appliance.TakeLog();
        ASSERT_EQ(log.size(), 1U);
        EXPECT_TRUE(IsCheckMessage(
            log[0], "/dev/velaboot2 had errors that /sbin/e2fsck -p corrected (exit 1)"))
            << log[0];
        // Mended for good: the next mount finds it clean and says nothing.
        ASSERT_EQ(VELABootMount(), 0);
        EXPECT_EQ(VELABootUmount(), 0);
        EXPECT_EQ(appliance.TakeLog(), std::vector<std::string>{});
    }));
}

// What "e2fsck -p" will not decide (here an inode that no directory names) needs a manual
// check: the device is never mounted, so nothing is written into it unchecked, and the lock
// is given back.
TEST_F(BootLock, MountRefusesWhatTheCheckLeaves) {
    const testsupport::LoopDevice &damaged = Damaged({"unlink rd.gz", "ssv state 0"});
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, damaged);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(VELABootMount(), -1);
            EXPECT_NE(FsType(VELA_BOOT_MOUNT_POINT), EXT2_SUPER_MAGIC);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(appliance.TakeFlag(), "10");
            const std::vector<std::string> log = appliance.TakeLog();
            ASSERT_EQ(log.size(), 1U);
            EXPECT_TRUE(IsCheckMessage(log[0],
                                       "/sbin/e2fsck -p /dev/velaboot2 exited 4; the device is "
                                       "not mounted unchecked"))
                << log[0];
        }
    }));
}

// Without its checker an ext2 device is not mounted either; one that holds no ext2 needs
// none (the vfat case above).
TEST_F(BootLock, MountRefusesWithoutTheChecker) {
    const testsupport::LoopDevice &ext2 = Ext2();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, ext2);
        ASSERT_EQ(::unlink(VELA_BOOT_FSCK), 0);
        EXPECT_EQ(VELABootMount(), -1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "10");
        const std::vector<std::string> log = appliance.TakeLog();
        ASSERT_EQ(log.size(), 1U);
        EXPECT_TRUE(IsCheckMessage(
            log[0],
            "/sbin/e2fsck -p /dev/velaboot2 exited 127; the device is not mounted unchecked"))
            << log[0];
    }));
}

struct MountFailure {
    const char *name;
    // Prepares the root; returns the message expected, or "" for none.
    std::function<std::string(BootLock &, Appliance &)> setup;
};

class BootLockMountFails : public BootLock, public ::testing::WithParamInterface<MountFailure> {};

// A failed mount returns -1 and has given the lock back: the count went up and down again
// and the semaphore is free.
TEST_P(BootLockMountFails, GivesTheLockBack) {
    const MountFailure &c = GetParam();
    // Images are made out here, where the host's mkfs runs.
    Ext2();
    Blank();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        const std::string message = c.setup(*this, appliance);
        EXPECT_EQ(VELABootMount(), -1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "10");
        const std::vector<std::string> log = appliance.TakeLog();
        if (message.empty()) {
            EXPECT_EQ(log, std::vector<std::string>{});
        } else {
            ASSERT_EQ(log.size(), 1U);
            EXPECT_TRUE(IsLockMessage(log[0], message)) << log[0];
        }
    }));
}

void PrintTo(const MountFailure &c, std::ostream *out) {
    *out << c.name;
}

const MountFailure kMountFailures[] = {
    // The message carries the error of the "vfat" attempt, found here by trying it.
    {"no_device", [](BootLock &, Appliance &) { return MountFailedMessage(VELA_BOOT_DEVICE); }},
    {"neither_ext2_nor_vfat",
     [](BootLock &test, Appliance &appliance) {
         appliance.AddDevice(VELA_BOOT_DEVICE, test.Blank());
         return MountFailedMessage(VELA_BOOT_DEVICE);
     }},
    {"mount_point_is_a_file",
     [](BootLock &test, Appliance &appliance) {
         appliance.AddDevice(VELA_BOOT_DEVICE, test.Ext2());
         WriteFile(VELA_BOOT_MOUNT_POINT, "not a directory");
         return std::string("failed to mkdir.");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, BootLockMountFails, ::testing::ValuesIn(kMountFailures),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// A writer killed between its mount and its unmount leaves its boot device mounted. The
// next writer, holding the lock, takes it away instead of stacking its own mount on top,
// and after its unmount nothing is left there.
TEST_F(BootLock, MountLeftByADeadWriterIsCleared) {
    const testsupport::LoopDevice &ext2 = Ext2();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, ext2);
        std::filesystem::create_directories(VELA_BOOT_MOUNT_POINT);
        ASSERT_EQ(::mount(VELA_BOOT_DEVICE, VELA_BOOT_MOUNT_POINT, "ext2", 0, nullptr), 0);
        ASSERT_EQ(::mount("none", VELA_BOOT_MOUNT_POINT, "tmpfs", 0, nullptr), 0);
        ASSERT_EQ(VELABootMount(), 0);
        EXPECT_EQ(FsType(VELA_BOOT_MOUNT_POINT), EXT2_SUPER_MAGIC);
        EXPECT_EQ(VELABootUmount(), 0);
        // Gone entirely: the mount point is a plain directory of the root again.
        EXPECT_EQ(FsType(VELA_BOOT_MOUNT_POINT), TMPFS_MAGIC);
        EXPECT_NE(::umount2(VELA_BOOT_MOUNT_POINT, 0), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "10");
        const std::vector<std::string> log = appliance.TakeLog();
        ASSERT_EQ(log.size(), 2U);
        EXPECT_NE(log[0].find("unmounted /tmp/bootmnt left by an interrupted writer"),
                  std::string::npos);
    }));
}

// A link planted at the mount point is replaced by a directory, never mounted through.
TEST_F(BootLock, LinkAtTheMountPointIsNotFollowed) {
    const testsupport::LoopDevice &ext2 = Ext2();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, ext2);
        ASSERT_EQ(::symlink("/elsewhere", VELA_BOOT_MOUNT_POINT), 0);
        ASSERT_EQ(VELABootMount(), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(VELA_BOOT_MOUNT_POINT, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(FsType(VELA_BOOT_MOUNT_POINT), EXT2_SUPER_MAGIC);
        EXPECT_EQ(FsType("/elsewhere"), TMPFS_MAGIC);
        EXPECT_EQ(VELABootUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "10");
    }));
}

struct LockFailure {
    const char *name;
    Flag flag;
    const char *message;
};

class BootLockNotTaken : public BootLock, public ::testing::WithParamInterface<LockFailure> {};

// When the count cannot be raised the lock gives the semaphore back at once and the mount
// goes on; the unmount then neither lowers the count nor signals a semaphore it does not
// hold, so the semaphore never rises above 1.
TEST_P(BootLockNotTaken, MountGoesOnAndUnmountLeavesTheSemaphoreFree) {
    const LockFailure &c = GetParam();
    const testsupport::LoopDevice &ext2 = Ext2();
    const testsupport::LoopDevice &blank = Blank();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(c.flag);
        appliance.AddDevice(VELA_BOOT_DEVICE, ext2);
        appliance.AddDevice(VELA_FACTORY_DEVICE, blank);
        const std::string message = std::string(c.message) + " /proc/sys/kernel/vela_install_flag";

        ASSERT_EQ(VELABootMount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(FsType(VELA_BOOT_MOUNT_POINT), EXT2_SUPER_MAGIC);
        std::vector<std::string> log = appliance.TakeLog();
        ASSERT_EQ(log.size(), 1U);
        EXPECT_TRUE(IsLockMessage(log[0], message)) << log[0];

        EXPECT_EQ(VELABootUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeLog(), std::vector<std::string>{});

        // A failed mount without the lock does not signal either.
        EXPECT_EQ(VELAFactoryMount(), -1);
        EXPECT_EQ(SemValue(), 1);
        log = appliance.TakeLog();
        ASSERT_EQ(log.size(), 2U);
        EXPECT_TRUE(IsLockMessage(log[0], message)) << log[0];
        EXPECT_TRUE(IsLockMessage(log[1], MountFailedMessage(VELA_FACTORY_DEVICE))) << log[1];
    }));
}

void PrintTo(const LockFailure &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BootLockNotTaken,
                         ::testing::Values(LockFailure{"flag_file_missing", Flag::kMissing,
                                                       "failed to open"},
                                           LockFailure{"flag_file_cannot_be_written", Flag::kFull,
                                                       "failed to inc refcnt on"}),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// A second process that wants the lock waits on the semaphore until the first unmounts.
TEST_F(BootLock, SecondWriterWaitsForTheFirst) {
    const testsupport::LoopDevice &ext2 = Ext2();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, ext2);
        ASSERT_EQ(VELABootMount(), 0);

        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        vlibc::UniqueFd got_lock(ends[0]);
        vlibc::UniqueFd report(ends[1]);
        std::fflush(nullptr);
        const pid_t second = ::fork();
        if (second == 0) {
            got_lock.reset();
            const char result = VELABootLock() == 1 ? 'L' : 'F';
            const bool reported = ::write(report.get(), &result, 1) == 1;
            VELABootUnlock();
            ::_exit(reported ? 0 : 1);
        }
        report.reset();

        // Wait (bounded) until the second process sleeps on the semaphore.
        for (int i = 0; i < 10000 && SemWaiters() != 1; ++i) {
            ::usleep(1000);
        }
        EXPECT_EQ(SemWaiters(), 1);
        pollfd pending{got_lock.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the second writer got the lock while it was held";

        EXPECT_EQ(VELABootUmount(), 0);
        char result = 0;
        EXPECT_EQ(::read(got_lock.get(), &result, 1), 1);
        EXPECT_EQ(result, 'L');
        int status = 0;
        EXPECT_EQ(::waitpid(second, &status, 0), second);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(SemValue(), 1);
        // First writer up and down, then the second.
        EXPECT_EQ(appliance.TakeFlag(), "1010");
    }));
}

// The kernel gives back the semaphore of a writer that dies holding it; the count is not.
TEST_F(BootLock, WriterThatDiesReleasesTheSemaphore) {
    EXPECT_TRUE(InRoot([] {
        Appliance appliance(Flag::kFifo);
        std::fflush(nullptr);
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::_exit(VELABootLock() == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "1");
        EXPECT_EQ(VELABootLock(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VELABootUnlock(), 1);
    }));
}

TEST_F(BootLock, SemaphoreIsCreatedFreeOnceAndShared) {
    EXPECT_TRUE(InRoot([] {
        EXPECT_EQ(VELABootSemGet(nullptr), 0);
        EXPECT_EQ(SemValue(), -1);
        // Created by another process first.
        std::fflush(nullptr);
        const pid_t creator = ::fork();
        if (creator == 0) {
            int id = -1;
            ::_exit(VELABootSemGet(&id) == 1 && id >= 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(creator, &status, 0), creator);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(SemValue(), 1);

        int first = -1;
        int second = -2;
        EXPECT_EQ(VELABootSemGet(&first), 1);
        EXPECT_EQ(VELABootSemGet(&second), 1);
        EXPECT_EQ(first, semget(VELA_BOOT_SEM_KEY, 1, 0));
        EXPECT_EQ(first, second);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(VELABootIsPresent(), 1);
    }));
}

int SemMode() {
    const int id = semget(VELA_BOOT_SEM_KEY, 1, 0);
    struct semid_ds ds {};
    return id < 0 || semctl(id, 0, IPC_STAT, &ds) != 0 ? -1 : ds.sem_perm.mode & 0777;
}

// What a user other than root can do with the lock: 0 when it could take the semaphore,
// else the errno of the refusal.
int OtherUserTakesLock() {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        const int id = semget(VELA_BOOT_SEM_KEY, 1, 0);
        struct sembuf take {
            0, -1, IPC_NOWAIT
        };
        ::_exit(id >= 0 && semop(id, &take, 1) == 0 ? 0 : errno);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only root may wait on or signal the lock; a set that was opened to everybody is closed.
TEST_F(BootLock, SemaphoreIsRootOnly) {
    EXPECT_TRUE(InRoot([] {
        int id = -1;
        ASSERT_EQ(VELABootSemGet(&id), 1);
        EXPECT_EQ(SemMode(), 0600);
        EXPECT_EQ(OtherUserTakesLock(), EACCES);
        EXPECT_EQ(SemValue(), 1);
        // Root programs that share the lock still take it.
        EXPECT_EQ(VELABootLock(), 0);  // no install flag file here: taken and given back
        EXPECT_EQ(SemValue(), 1);
    }));
    EXPECT_TRUE(InRoot([] {
        const int id = semget(VELA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_GE(id, 0);
        ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
        EXPECT_EQ(OtherUserTakesLock(), 0);  // the open set admits anybody
        ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
        int found = -1;
        ASSERT_EQ(VELABootSemGet(&found), 1);
        EXPECT_EQ(found, id);
        EXPECT_EQ(SemMode(), 0600);
        EXPECT_EQ(OtherUserTakesLock(), EACCES);
        EXPECT_EQ(SemValue(), 1);
    }));
}

// The lock's own steps: the unlock reports a count it could not lower, still gives the
// semaphore back, and lowers the count at its next try.
TEST_F(BootLock, UnlockWithoutTheFlagFile) {
    EXPECT_TRUE(InRoot([] {
        Appliance appliance(Flag::kMissing);
        WriteFile(VELA_INSTALL_FLAG_FILE, "");
        ASSERT_EQ(VELABootLock(), 1);
        EXPECT_EQ(SemValue(), 0);
        ASSERT_EQ(::unlink(VELA_INSTALL_FLAG_FILE), 0);
        EXPECT_EQ(VELABootUnlock(), 0);
        EXPECT_EQ(SemValue(), 1);
        const std::vector<std::string> log = appliance.TakeLog();
        ASSERT_EQ(log.size(), 1U);
        EXPECT_TRUE(IsLockMessage(log[0], "failed to open /proc/sys/kernel/vela_install_flag"))
            << log[0];
        WriteFile(VELA_INSTALL_FLAG_FILE, "");
        EXPECT_EQ(VELABootUnlock(), 1);
        EXPECT_EQ(boottest::ReadFile(VELA_INSTALL_FLAG_FILE), "0");
        EXPECT_EQ(SemValue(), 1);
    }));
}

int CountContaining(const std::vector<std::string> &log, const std::string &text) {
    int n = 0;
    for (const std::string &line : log) {
        n += line.find(text) != std::string::npos;
    }
    return n;
}

int ExitStatus(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another writer, in its own process, holding the boot lock until Release().
class OtherWriter {
  public:
    OtherWriter() {
        int took[2];
        int release[2];
        EXPECT_EQ(::pipe(took), 0);
        EXPECT_EQ(::pipe(release), 0);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(took[0]);
            ::close(release[1]);
            const char result = VELABootLock() == 1 ? 'L' : 'F';
            const bool told = ::write(took[1], &result, 1) == 1;
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(told && VELABootUnlock() == 1 ? 0 : 1);
        }
        ::close(took[1]);
        ::close(release[0]);
        release_.reset(release[1]);
        char result = 0;
        EXPECT_EQ(::read(took[0], &result, 1), 1);
        EXPECT_EQ(result, 'L');
        ::close(took[0]);
    }
    ~OtherWriter() { Release(); }
    void Release() {
        if (pid_ > 0) {
            release_.reset();
            EXPECT_EQ(ExitStatus(pid_), 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    vlibc::UniqueFd release_;
};

// Sets the test hooks for one test body; the next test runs in a new process anyway.
void Hooks(int waitLimitMs, int initWaitMs,
           decltype(VELABootLockTestHooks::semtimedop) op = nullptr,
           decltype(VELABootLockTestHooks::umount2) umount = nullptr) {
    VELABootLockTestHooks hooks;
    hooks.waitLimitMs = waitLimitMs;
    hooks.initWaitMs = initWaitMs;
    hooks.semtimedop = op;
    hooks.umount2 = umount;
    VELABootLockSetTestHooks(hooks);
}

// Creators that stopped before making the new set ready. The guard is a set of its own.
struct Abandoned {
    const char *name;
    std::function<void()> leave;
};

int KillAfterGuardTaken(int semid, struct sembuf *ops, size_t count,
                        const struct timespec *timeout) {
    const int rc = ::semtimedop(semid, ops, count, timeout);
    if (rc == 0 && semid == semget(VELA_BOOT_SEM_INIT_KEY, 1, 0) && ops[0].sem_op == 0) {
        ::raise(SIGKILL);
    }
    return rc;
}

const Abandoned kAbandoned[] = {
    {"created_and_nothing_more",
     [] { ASSERT_GE(semget(VELA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600), 0); }},
    {"creator_killed_holding_the_guard",
     [] {
         std::fflush(nullptr);
         const pid_t creator = ::fork();
         if (creator == 0) {
             Hooks(0, 0, KillAfterGuardTaken);
             int id = -1;
             VELABootSemGet(&id);
             ::_exit(0);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(creator, &status, 0), creator);
         ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
     }},
};

class BootLockAbandoned : public BootLock, public ::testing::WithParamInterface<Abandoned> {};

void PrintTo(const Abandoned &c, std::ostream *out) {
    *out << c.name;
}

// A set whose creator stopped before making it free is made free by the writers that come
// next, by exactly one of them even when they all find it at once: each takes the lock in
// turn and the semaphore ends free, at 1.
TEST_P(BootLockAbandoned, NextWritersMakeItReadyOnce) {
    EXPECT_TRUE(InRoot([] {
        Appliance appliance(Flag::kMissing);
        WriteFile(VELA_INSTALL_FLAG_FILE, "");
        GetParam().leave();
        EXPECT_EQ(SemValue(), 0);
        Hooks(0, 50);
        constexpr int kWriters = 4;
        std::vector<pid_t> writers;
        std::fflush(nullptr);
        for (int i = 0; i < kWriters; ++i) {
            const pid_t writer = ::fork();
            if (writer == 0) {
                if (VELABootLock() != 1) {
                    ::_exit(1);
                }
                // Nobody else holds it meanwhile.
                const int held = SemValue();
                ::_exit(VELABootUnlock() == 1 && held == 0 ? 0 : 2);
            }
            writers.push_back(writer);
        }
        for (const pid_t writer : writers) {
            EXPECT_EQ(ExitStatus(writer), 0);
        }
        EXPECT_EQ(SemValue(), 1);
        const std::vector<std::string> log = appliance.TakeLog();
        EXPECT_EQ(CountContaining(log, "ready: its creator stopped before"), 1)
            << ::testing::PrintToString(log);
        EXPECT_EQ(VELABootLock(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(VELABootUnlock(), 1);
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, BootLockAbandoned, ::testing::ValuesIn(kAbandoned),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// A process that took the guard and never lets go (stopped, not dead) must not stop the
// next writer for ever: its wait for the guard ends, and the lock fails with its message.
TEST_F(BootLock, GuardHeldForEverEndsTheWait) {
    EXPECT_TRUE(InRoot([] {
        Appliance appliance(Flag::kMissing);
        WriteFile(VELA_INSTALL_FLAG_FILE, "");
        ASSERT_GE(semget(VELA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0600), 0);
        int took[2];
        int release[2];
        ASSERT_EQ(::pipe(took), 0);
        ASSERT_EQ(::pipe(release), 0);
        std::fflush(nullptr);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(took[0]);
            ::close(release[1]);
            const int guard = semget(VELA_BOOT_SEM_INIT_KEY, 1, IPC_CREAT | 0600);
            struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
            const char result = guard >= 0 && ::semop(guard, take, 2) == 0 ? 'G' : 'F';
            if (::write(took[1], &result, 1) != 1) {
                ::_exit(1);
            }
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(took[1]);
        ::close(release[0]);
        vlibc::UniqueFd releaseHolder(release[1]);
        char result = 0;
        ASSERT_EQ(::read(took[0], &result, 1), 1);
        ::close(took[0]);
        ASSERT_EQ(result, 'G');
        appliance.TakeLog();

        Hooks(200, 50);
        std::fflush(nullptr);
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::_exit(VELABootLock() == 0 ? 0 : 1);
        }
        // An unbounded wait would never end: give up on the writer long after its limit, and
        // well before the private root's own time limit, which would leave it running.
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 2000 && done == 0; ++i) {
            done = ::waitpid(writer, &status, WNOHANG);
            if (done == 0) {
                ::poll(nullptr, 0, 10);
            }
        }
        if (done == 0) {
            ::kill(writer, SIGKILL);
            ::waitpid(writer, &status, 0);
            ADD_FAILURE() << "the writer still waits for the guard after 20 s";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_EQ(
            CountContaining(appliance.TakeLog(), "failed to take the boot lock's guard (errno:" +
                                                     std::to_string(EAGAIN) + ")"),
            1);
        releaseHolder.reset();
        EXPECT_EQ(ExitStatus(holder), 0);
    }));
}

// A second lock by the holder does not wait on itself, and the count goes up once.
TEST_F(BootLock, LockTakenTwiceBySameProcess) {
    EXPECT_TRUE(InRoot([] {
        Appliance appliance(Flag::kFifo);
        ASSERT_EQ(VELABootLock(), 1);
        ASSERT_EQ(VELABootLock(), 1);
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(appliance.TakeFlag(), "1");
        EXPECT_EQ(VELABootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "0");
        // Nothing left to give back: the semaphore does not rise above 1.
        EXPECT_EQ(VELABootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "");
        EXPECT_EQ(CountContaining(appliance.TakeLog(), "boot lock already held by this process"),
                  1);
    }));
}

// The signal operation (+1) fails its first `g_signal_failures` times.
int g_signal_failures = 0;
int FailingSignal(int semid, struct sembuf *ops, size_t count, const struct timespec *timeout) {
    if (count == 1 && ops[0].sem_op == 1 && g_signal_failures > 0) {
        --g_signal_failures;
        errno = EIDRM;
        return -1;
    }
    return ::semtimedop(semid, ops, count, timeout);
}

// A signal that fails is tried again; one that keeps failing leaves the semaphore held
// and known to be, so the next lock of the process takes it without waiting on itself.
TEST_F(BootLock, FailedSignalIsRetried) {
    EXPECT_TRUE(InRoot([] {
        Appliance appliance(Flag::kFifo);
        ASSERT_EQ(VELABootLock(), 1);
        Hooks(0, 0, FailingSignal);
        g_signal_failures = 2;
        EXPECT_EQ(VELABootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        std::vector<std::string> log = appliance.TakeLog();
        EXPECT_EQ(CountContaining(log, "semop fail semid"), 2) << ::testing::PrintToString(log);
        EXPECT_EQ(CountContaining(log, "Signal fail"), 0);

        ASSERT_EQ(VELABootLock(), 1);
        g_signal_failures = 1000;
        EXPECT_EQ(VELABootUnlock(), 0);
        EXPECT_EQ(SemValue(), 0);
        log = appliance.TakeLog();
        EXPECT_EQ(CountContaining(log, "Signal fail"), 1) << ::testing::PrintToString(log);

        // No hang on itself (a bounded wait would fail the lock instead).
        Hooks(100, 0);
        EXPECT_EQ(VELABootLock(), 1);
        EXPECT_EQ(VELABootUnlock(), 1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "101010");
    }));
}

// A writer that keeps the lock past the limit makes the wait end: the lock fails with its
// messages and the mount fails without touching the device.
TEST_F(BootLock, WaitForAHeldLockEnds) {
    const testsupport::LoopDevice &ext2 = Ext2();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, ext2);
        OtherWriter other;
        EXPECT_EQ(appliance.TakeFlag(), "1");
        appliance.TakeLog();
        Hooks(200, 0);
        EXPECT_EQ(VELABootLock(), 0);
        std::vector<std::string> log = appliance.TakeLog();
        const int id = semget(VELA_BOOT_SEM_KEY, 1, 0);
        const std::vector<std::string> expected = {
            "semop fail semid " + std::to_string(id) + " errno " + std::to_string(EAGAIN) + "\n",
            "boot lock still taken by another writer after 200 ms, giving up",
            "Wait fail",
        };
        ASSERT_EQ(log.size(), 3U) << ::testing::PrintToString(log);
        EXPECT_EQ(log[0], expected[0]);
        EXPECT_TRUE(IsLockMessage(log[1], expected[1])) << log[1];
        EXPECT_EQ(log[2], expected[2]);

        EXPECT_EQ(VELABootMount(), -1);
        EXPECT_FALSE(Exists(std::string(VELA_BOOT_MOUNT_POINT) + "/zImage"));
        EXPECT_EQ(SemValue(), 0);
        EXPECT_EQ(appliance.TakeFlag(), "");
        EXPECT_EQ(CountContaining(appliance.TakeLog(), "Wait fail"), 1);

        other.Release();
        EXPECT_EQ(VELABootMount(), 0);
        EXPECT_TRUE(Exists(std::string(VELA_BOOT_MOUNT_POINT) + "/zImage"));
        EXPECT_EQ(VELABootUmount(), 0);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "010");
    }));
}

// umount2 fails busy its first `g_busy_unmounts` times.
int g_busy_unmounts = 0;
int BusyUnmount(const char *target, int flags) {
    if (g_busy_unmounts > 0) {
        --g_busy_unmounts;
        errno = EBUSY;
        return -1;
    }
    return ::umount2(target, flags);
}

// A busy unmount is tried again; one that stays busy is reported, keeps the lock, and the
// next unmount or mount of the process finishes the job without waiting on itself.
TEST_F(BootLock, FailedUnmountIsRetriedThenReported) {
    const testsupport::LoopDevice &ext2 = Ext2();
    EXPECT_TRUE(InRoot([&] {
        Appliance appliance(Flag::kFifo);
        appliance.AddDevice(VELA_BOOT_DEVICE, ext2);
        const std::string marker = std::string(VELA_BOOT_MOUNT_POINT) + "/zImage";
        Hooks(0, 0, nullptr, BusyUnmount);
        ASSERT_EQ(VELABootMount(), 0);
        g_busy_unmounts = 2;
        EXPECT_EQ(VELABootUmount(), 0);
        EXPECT_FALSE(Exists(marker));
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(appliance.TakeFlag(), "10");
        EXPECT_EQ(appliance.TakeLog(), std::vector<std::string>{});

        for (const bool remount : {false, true}) {
            SCOPED_TRACE(remount ? "then mounted again" : "then unmounted again");
            ASSERT_EQ(VELABootMount(), 0);
            {
                // Busy for real: a file open on the device.
                vlibc::UniqueFd busy(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_TRUE(busy);
                EXPECT_EQ(VELABootUmount(), -1);
            }
            EXPECT_TRUE(Exists(marker));
            EXPECT_EQ(SemValue(), 0);
            std::vector<std::string> log = appliance.TakeLog();
            ASSERT_EQ(log.size(), 1U);
            EXPECT_TRUE(IsLockMessage(log[0], "failed to unmount /tmp/bootmnt (errno:16)"))
                << log[0];
            if (remount) {
                Hooks(100, 0);
                ASSERT_EQ(VELABootMount(), 0);
                log = appliance.TakeLog();
                EXPECT_EQ(CountContaining(log, "left by an interrupted writer"), 1);
                EXPECT_TRUE(Exists(marker));
            }
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_NE(::umount2(VELA_BOOT_MOUNT_POINT, 0), 0);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(appliance.TakeFlag(), "10");
        }
    }));
}

}  // namespace
