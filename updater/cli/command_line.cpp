// The program's start: defaults, the command line, the install mode, then the chosen job.
#include "updater/cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <getopt.h>
#include <unistd.h>

#include "updater/cli/hook.h"
#include "updater/jobs.h"
#include "updater/report/report.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

UPDTRunSettings g_runSettings{};

namespace {

constexpr const char *kOptions = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char *kInitrd = "/initrd";
constexpr const char *kDisableNcqScript = "/usr/vela/etc/rc.d/J30DisableNCQ.sh";

constexpr const char *kUsage[] = {
    UPDT_USAGE_FIRST_LINE,
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VelaUpgrade.tar, default to mv hda1.tgz to VelaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

// Bounded copy: values longer than the buffer are cut to its size less one.
template <size_t N>
void CopyCut(char (&dst)[N], const char *src) {
    std::snprintf(dst, N, "%s", src);
}

void PrintUsage() {
    VLIBCBuildBannerPrint();
    for (const char *line : kUsage) {
        std::printf("%s\n", line);
    }
    std::fflush(stdout);
}

void RejectOption() {
    UPDTProgressSet(UPDT_PHASE_ANALYSE, UPDT_PROGRESS_BAD_OPTION);
}

// A path cut to fit its buffer names some other directory: such a value is refused like
// an invalid option. True when `value` was copied whole.
template <size_t N>
bool CopyWhole(char (&dst)[N], const char *value, int opt, int &exitStatus) {
    if (std::strlen(value) >= N) {
        VLOG_ERR("updater: value of option [%c] longer than %zu characters", opt, N - 1);
        RejectOption();
        exitStatus = -1;
        return false;
    }
    CopyCut(dst, value);
    return true;
}

// -f and -b name their directory by the second word after the program name, as the
// caller has always passed it ("updater -f <dir>"). Returns 0 when it was entered.
int EnterWordTwo(int argc, char **argv, UPDTRunSettings &s) {
    const char *word = argc > 2 && argv[2] ? argv[2] : "";
    CopyCut(s.patchDir, word);
    // A name cut to fit the buffer could be some other directory: refuse it instead.
    const bool tooLong = std::strlen(word) >= sizeof s.patchDir;
    if (tooLong || ::chdir(s.patchDir) != 0) {
        const int e = tooLong ? ENAMETOOLONG : errno;
        VLOG_ERR("fail to chdir, errno = %d, %s", e, std::strerror(e));
        return UPDT_ERR_CHDIR;
    }
    return 0;
}

}  // namespace

void UPDTSettingsDefaults(UPDTRunSettings &s) {
    const bool boot = s.bootPartitionsPresent;
    const bool emmc = s.emmcBoot;
    s = UPDTRunSettings{};
    CopyCut(s.targetVolume, "/volume1");
    CopyCut(s.language, "enu");
    s.argv0 = "";
    s.bootPartitionsPresent = boot;
    s.emmcBoot = emmc;
}

int UPDTParseArgs(int argc, char **argv, UPDTRunSettings &s, int &exitStatus) {
    if (argc < 1) {
        return 0;
    }
    s.argv0 = argv[0] ? argv[0] : "";
    optind = 0;  // full rescan, also when called more than once in a process
    int opt;
    while ((opt = ::getopt(argc, argv, kOptions)) != -1) {
        switch (opt) {
            case 'h':
                PrintUsage();
                exitStatus = 0;
                return 1;
            case 'g':
                s.groupUpdate = true;
                if (s.emmcBoot) {
                    CopyCut(s.targetVolume, "/tmp");
                }
                break;
            case 'x':
                s.unpackAlways = true;
                break;
            case 's':
                s.finishLetterS = true;
                break;
            case 'p':
                CopyCut(s.programPath, s.argv0);
                s.checksOnly = true;
                break;
            case 'v':
                if (!CopyWhole(s.targetVolume, optarg, opt, exitStatus)) {
                    return 1;
                }
                break;
            case 'i':
                s.imageBackup = true;
                break;
            case 'r':
                if (!CopyWhole(s.targetVolume, optarg, opt, exitStatus)) {
                    return 1;
                }
                s.smallUpdate = true;
                break;
            case 'd':
                if (!CopyWhole(s.targetVolume, optarg, opt, exitStatus)) {
                    return 1;
                }
                s.diskCheck = true;
                break;
            case 'a':
                if (!CopyWhole(s.recoverRoot, optarg, opt, exitStatus)) {
                    return 1;
                }
                s.recoverCheck = true;
                break;
            case 'f':
                exitStatus = EnterWordTwo(argc, argv, s);
                if (exitStatus == 0) {
                    exitStatus = UPDTFactoryJob(s);
                }
                return 1;
            case 'b':
                exitStatus = EnterWordTwo(argc, argv, s);
                if (exitStatus == 0) {
                    VLOG_ERR("Skip BIOS upgrade with this platform.");
                }
                return 1;
            case 'k':
                if (std::strcmp(optarg, "pre") == 0) {
                    s.runPreHooks = true;
                } else if (std::strcmp(optarg, "post") == 0) {
                    s.runPostHooks = true;
                } else {
                    VLOG_ERR("updater: invalid option for -k [pre/post]");
                    RejectOption();
                    exitStatus = -1;
                    return 1;
                }
                break;
            case 'l':
                if (optarg[0] != '\0') {
                    CopyCut(s.language, optarg);
                }
                break;
            default:
                VLOG_ERR("updater: invalid option [%c]", opt);
                RejectOption();
                exitStatus = -1;
                return 1;
        }
    }
    return 0;
}

int UPDTModeDetect(UPDTRunSettings &s) {
    const VLIBCLook initrd = VLIBCFileLook(kInitrd, VLIBCLookLinks::Follow);
    if (initrd.result == VLIBCLookResult::Error) {
        VLOG_ERR("failed to access %s [%s], the install mode is unknown", kInitrd,
                 std::strerror(initrd.error));
        return -1;
    }
    if (initrd.result == VLIBCLookResult::Missing) {
        s.networkInstall = true;
    }
    if (!s.networkInstall) {
        return 0;
    }
    const VLIBCLook script = VLIBCFileLook(kDisableNcqScript, VLIBCLookLinks::Follow);
    if (script.result == VLIBCLookResult::Error) {
        // Only an optimisation of the disks: its failure changes nothing else.
        VLOG_ERR("failed to access %s [%s]", kDisableNcqScript, std::strerror(script.error));
    }
    if (script.result != VLIBCLookResult::Present) {
        return 0;
    }
    // Read by the shell, so that a script without a "#!" line runs too; the path is its
    // only argument, never part of a command line. Its exit status is all we look at.
    if (VLIBCProcExecv("/bin/sh", 0, {kDisableNcqScript}) == 0) {
        VLOG_ERR("Disable NCQ done");
    }
    return 0;
}

UPDTJob UPDTJobSelect(const UPDTRunSettings &s) {
    if (s.networkInstall) {
        if (s.diskCheck) {
            return UPDTJob::DiskCheck;
        }
        if (s.recoverCheck) {
            return UPDTJob::RecoverCheck;
        }
        return UPDTJob::UpdateRun;
    }
    if (s.diskCheck) {
        return UPDTJob::DiskCheckRefused;
    }
    if (s.recoverCheck) {
        return UPDTJob::RecoverCheck;
    }
    if (s.checksOnly) {
        return UPDTJob::ChecksOnly;
    }
    if (s.runPreHooks) {
        return UPDTJob::PreHooks;
    }
    if (s.runPostHooks) {
        return UPDTJob::PostHooks;
    }
    return UPDTJob::UpdateRun;
}

int UPDTJobRun(UPDTJob job, UPDTRunSettings &s) {
    switch (job) {
        case UPDTJob::DiskCheck:
            return UPDTDiskCheck(s);
        case UPDTJob::DiskCheckRefused:
            VLOG_ERR("Bad parameters: is network install: %d", 0);
            return -1;
        case UPDTJob::RecoverCheck:
            return UPDTRecoverCheck(s);
        case UPDTJob::ChecksOnly:
            return UPDTChecksOnly(s);
        case UPDTJob::PreHooks:
            return UPDTRunHooks(1);
        case UPDTJob::PostHooks:
            return UPDTRunHooks(0);
        case UPDTJob::UpdateRun:
            break;
    }
    return UPDTUpdateRun(s);
}

int UPDTMain(int argc, char **argv) {
    UPDTSignalsReset();
    UPDTRunSettings &s = g_runSettings;
    // This platform always has its two separate boot devices.
    s.bootPartitionsPresent = true;
    s.emmcBoot = VLIBCConfKeyIsYes("support_emmc_boot") == 1;

    VLOG_ERR("Start of the updater...");
    UPDTUpdateLogAppend("Start of the update...");

    UPDTSettingsDefaults(s);
    int exitStatus = 0;
    if (UPDTParseArgs(argc, argv, s, exitStatus) != 0) {
        return exitStatus;
    }
    if (UPDTModeDetect(s) != 0) {
        // Every job depends on the mode, and neither is known to be right: nothing runs.
        UPDTReportFailure(UPDT_PHASE_ANALYSE, UPDT_ERR_SYS_VERSION);
        return UPDT_ERR_SYS_VERSION;
    }
    return UPDTJobRun(UPDTJobSelect(s), s);
}
