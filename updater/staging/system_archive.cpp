// Staging the system archive on the target volume, unpacked or moved, with its manifest.
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>

#include "boot/checksum.h"
#include "updater/exec/exec.h"
#include "updater/report/report.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "updater/staging/staging.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"
#include "vlibc/vlibc_file.h"

namespace {

constexpr int kPollIntervalMs = 1000;

// Free KiB of the target volume, or -1 when it cannot be read.
int64_t FreeKiB(const char *volume) {
    struct statfs fs {};
    if (::statfs(volume, &fs) != 0) {
        VLOG_ERR("Failed to statfs %s [%m]", volume);
        return -1;
    }
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(fs.f_bsize) * static_cast<unsigned __int128>(fs.f_bavail);
    const unsigned __int128 kib = bytes >> 10;
    return kib > INT64_MAX ? INT64_MAX : static_cast<int64_t>(kib);
}

// Unpacking needs room for every extracted archive plus the margin; without it the
// archive is moved, which needs none.
bool ShouldUnpack(const PatchVersionRecord &patch, const char *volume) {
    if (g_runSettings.unpackAlways) {
        return true;
    }
    const __int128 required = static_cast<__int128>(patch.extractsize) + patch.packageextractsize +
                              patch.indexdbextractsize + patch.velahdpackimgextractsize;
    if (required <= 0) {
        VLOG_ERR("Bad parameters %lld", static_cast<long long>(required));
        return false;
    }
    const int64_t free = FreeKiB(volume);
    if (free < 0) {
        return false;
    }
    if (free > required + UPDT_UNPACK_MARGIN_KIB) {
        return true;
    }
    const __int128 needed = required + UPDT_UNPACK_MARGIN_KIB + 1;
    VLOG_ERR("Require %llu KB > free space %llu KB",
             static_cast<unsigned long long>(needed > UINT64_MAX ? UINT64_MAX : needed),
             static_cast<unsigned long long>(free));
    return false;
}

int Move(const std::string &source, const std::string &staged) {
    VLOG_ERR("Move hda1.tgz to %s", UPDT_STAGED_TGZ);
    // -T: a directory or a link to one planted at the staged name is replaced or refused,
    // never moved into.
    const std::vector<std::string> args{"-f", "-T", "--", source, staged};
    if (UPDTExecute("/bin/mv", args) != 0) {
        VLOG_ERR("UPDTExecute(%s) fail.", UPDTCommandText("/bin/mv", args).c_str());
        return -1;
    }
    return 0;
}

// The staged archive is root's own new file: whatever another user left at its name on
// the share (a link, a file to be truncated into) is removed, never written through.
vlibc::UniqueFd CreateDestination(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return vlibc::UniqueFd();
    }
    return vlibc::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// Waits until the child ends or a second has passed. With a process descriptor the end
// is seen at once; without one (an old kernel) the whole second is slept.
void WaitAtMostASecond(int pidfd) {
    if (pidfd < 0) {
        ::sleep(1);
        return;
    }
    struct pollfd p {
        pidfd, POLLIN, 0
    };
    while (::poll(&p, 1, kPollIntervalMs) < 0 && errno == EINTR) {
    }
}

// Reaps the child if it has ended: true with its status in `status`, or with -1 when the
// status is lost (the wait failed). A child whose wait failed is ended before the caller
// goes on: nothing may clean up or roll back under an xz that still writes.
bool Reaped(pid_t pid, int &status) {
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        VLOG_ERR("failed to wait for %s [%m]", UPDT_XZ_PATH);
        VLIBCProcEndAfterFailedWait(pid);
        status = -1;
        return true;
    }
    return r == pid;
}

int Unpack(const std::string &source, const std::string &staged, int64_t extractSize) {
    VLOG_ERR("Decompress hda1.tgz to VelaUpgrade.tar");
    // -T0 decodes in parallel where memory allows; the cap makes xz use fewer threads (down
    // to one) on a machine that has little to spare. An xz older than the cap decodes
    // plainly, with one thread.
    std::vector<std::string> args{"-cd"};
    if (UPDTXzThreadedDecode()) {
        args.push_back("-T0");
        args.push_back("--memlimit-mt-decompress=" +
                       std::to_string(UPDTUnpackMemoryLimit(UPDT_MEMINFO_PATH)));
    }
    args.push_back("--");
    args.push_back(source);
    const std::string command = UPDTCommandText(UPDT_XZ_PATH, args) + " > " + staged;
    vlibc::UniqueFd out = CreateDestination(staged);
    if (!out) {
        VLOG_ERR("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    // Arguments are built before the fork: the child only calls async-signal-safe code.
    // They are the logged ones, so the log shows what ran.
    std::vector<const char *> argv{UPDT_XZ_PATH};
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    const pid_t pid = VLIBCProcForkCloseIO();
    if (pid < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_FORK);
        VLOG_ERR("VLIBCProcFork fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    if (pid == 0) {
        if (::dup2(out.get(), STDOUT_FILENO) < 0) {
            ::_exit(1);
        }
        ::execv(UPDT_XZ_PATH, const_cast<char *const *>(argv.data()));
        ::_exit(1);
    }
    out.reset();
    vlibc::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    int status = 0;
    int64_t lastSize = 0;
    while (!Reaped(pid, status)) {
        // Only the progress bar depends on it.
        const VLIBCLook look = VLIBCFileLook(staged.c_str(), VLIBCLookLinks::Follow);
        if (look.result == VLIBCLookResult::Present) {
            lastSize = look.st.st_size;
        } else if (look.result == VLIBCLookResult::Error) {
            VLOG_ERR("failed to stat %s, err=%s", staged.c_str(), std::strerror(look.error));
        }
        UPDTProgressSet(UPDT_PHASE_POST, UPDTUnpackProgress(lastSize, extractSize));
        WaitAtMostASecond(pidfd.get());
    }
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    if (status != -1) {
        // As a shell reports it: the exit status, or 128 and the signal that ended xz.
        const int ret = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        VLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                 command.c_str(), ret);
    }
    VLOG_ERR("UPDTExecute(%s) fail.", command.c_str());
    return -1;
}

int Stage(const PatchVersionRecord &patch) {
    const UPDTRunSettings &s = g_runSettings;
    const std::string source = std::string(s.patchDir) + "/" + UPDT_SYSTEM_ARCHIVE;
    const VLIBCLook archive = VLIBCFileLook(source.c_str(), VLIBCLookLinks::Follow);
    if (archive.result == VLIBCLookResult::Missing) {
        return 0;
    }
    if (archive.result == VLIBCLookResult::Error) {
        // Unknown is not absent: a patch whose archive cannot be looked at is not staged.
        VLOG_ERR("failed to access %s [%s]", source.c_str(), std::strerror(archive.error));
        return -1;
    }
    std::string staged = std::string(s.targetVolume) + "/";
    const bool unpack = ShouldUnpack(patch, s.targetVolume);
    // One form only: an earlier patch's system staged in the other form must not stay
    // beside this one for the next boot to find.
    const std::string other = staged + (unpack ? UPDT_STAGED_TGZ : UPDT_STAGED_TAR);
    if (::unlink(other.c_str()) != 0 && errno != ENOENT) {
        VLOG_ERR("unlink %s fail [%m]", other.c_str());
        return -1;
    }
    int result;
    if (unpack) {
        staged += UPDT_STAGED_TAR;
        result = Unpack(source, staged, patch.extractsize);
    } else {
        staged += UPDT_STAGED_TGZ;
        result = Move(source, staged);
    }
    if (result != 0) {
        return -1;
    }
    if (UPDTWriteChecksum(staged.c_str()) == 0) {
        VLOG_ERR("Failed to write checksum of %s under %s", staged.c_str(), s.targetVolume);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTUnpackProgress(int64_t bytes, int64_t extractSizeKiB) {
    if (extractSizeKiB <= 0 || bytes < 0) {
        return 0;
    }
    const int64_t percent = (bytes / 1024) * 100 / extractSizeKiB;
    // 70 % of the way, in whole numbers: the rest of the post-action takes the other 30.
    const int64_t value = percent * 7 / 10;
    return value > 100 ? 100 : static_cast<int>(value);
}

int UPDTStageSystemArchive(const PatchVersionRecord &patch) {
    try {
        return Stage(patch);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Fail to stage %s: out of memory", UPDT_SYSTEM_ARCHIVE);
        return -1;
    }
}
