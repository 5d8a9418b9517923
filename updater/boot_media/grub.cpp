// Rewriting the boot loader on the factory partition, and committing its version file last.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "boot/checksum.h"
#include "disk/disk.h"
#include "updater/boot_media/boot_media.h"
#include "updater/exec/exec.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
constexpr char kGrubVersionKey[] = "GRUB_VERSION";
constexpr char kStage2[] = "stage2";
constexpr char kOldModelLoader[] = "grub.oldmodel";
constexpr char kGrubConf[] = "grub.conf";
constexpr int kLowestBuild = 5634;
constexpr int kLowestBuildOldModel = 7173;
// An installed version that cannot be read never asks for a rewrite; a new one that cannot
// be read never offers one.
constexpr int kUnknownOldVersion = 9999;
constexpr int kUnknownNewVersion = -1;
// Without "stage2" in the patch no loader version can make a rewrite: only the build can.
constexpr int kVersionWithoutStage2 = 5634;

enum class Presence { Present, Missing, Unknown };

// Only ENOENT means missing; any other failed stat leaves it unknown.
Presence StatPresence(const char *path) {
    switch (VLIBCFileLook(path, VLIBCLookLinks::NoFollow).result) {
        case VLIBCLookResult::Present:
            return Presence::Present;
        case VLIBCLookResult::Missing:
            return Presence::Missing;
        case VLIBCLookResult::Error:
            break;
    }
    return Presence::Unknown;
}

// The two models that boot the old loader build, shipped in the patch as "grub.oldmodel".
bool IsOldModel(const char *model) {
    return std::strcmp(model, "HX210+") == 0 || std::strcmp(model, "HX420rx+") == 0;
}

// GRUB_VERSION of `path`: 1 to 99, or `invalid` when the file does not hold a usable one
// (`unusable` set). Empty when the file cannot be opened or read: that says nothing about
// which loader is installed.
std::optional<int> ReadGrubVersion(const char *path, int invalid, bool &unusable) {
    char value[32] = {};
    const int ret = VLIBCFileGetKeyValue(path, kGrubVersionKey, value, sizeof value, 0);
    if (ret < 0 && (VLIBCErrorCode() == VLIBC_ERR_OPEN || VLIBCErrorCode() == VLIBC_ERR_READ)) {
        return std::nullopt;
    }
    unusable = ret <= 0;
    if (unusable) {
        return invalid;
    }
    const long v = std::strtol(value, nullptr, 10);
    return v >= 1 && v <= 99 ? static_cast<int>(v) : invalid;
}

// Bits 8 to 15 of a replacement's result, as its failures are reported.
int ErrorByte(int ret) {
    return (ret >> 8) & 0xFF;
}

std::string GrubDir() {
    return std::string(VELA_BOOT_MOUNT_POINT) + "/" + VELA_GRUB_DIR;
}

std::string TopPath(const char *name) {
    return std::string(VELA_BOOT_MOUNT_POINT) + "/" + name;
}

// The whole content of a small file, or nothing when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string &path) {
    // Plain reads: a stream would throw on a read error, and an error must be an answer.
    vlibc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// The manifest line the boot loader directory gets: the patch's line for the new file,
// naming it "stage2" in every case. 0; the extractor's status (1: the patch's manifest has
// no such line); or -1 when the old model's name cannot be replaced (logged).
int ExtractLoaderLine(const char *newFile, bool oldModel) {
    const int status = VELAChecksumExtract(newFile, VELA_CHECKSUM_FILE, UPDT_GRUB_MANIFEST_TMP,
                                           VELA_CKSUM_EXTRACT_REPLACE);
    if (status != 0) {
        return status;
    }
    if (oldModel) {
        // The loader is installed as "stage2": so must its manifest line name it.
        const int ret = VLIBCFileReplaceSubStr(UPDT_GRUB_MANIFEST_TMP, kOldModelLoader, kStage2);
        if (ret < 0) {
            VLOG_ERR("Failed to get checksum at replace step, Error[%d]", ErrorByte(ret));
            return -1;
        }
    }
    return 0;
}

// Whether the mounted factory partition holds an intact loader: the boot loader
// directory's manifest lists "stage2" and verifies, and, when `expected` is given (the
// patch's manifest line for the same loader version), its entry is that of the patch's
// loader, and its configuration is there. A loader torn by an interrupted rewrite fails one
// of these.
bool LoaderIntact(const char *expected) {
    const std::string grubDir = GrubDir();
    const std::string manifest = grubDir + VELA_CHECKSUM_FILE;
    VELAChecksumEntry installed{};
    if (VELAChecksumEntryFind(manifest.c_str(), kStage2, &installed) != 1 ||
        VELAChecksumVerify(grubDir.c_str()) != 0) {
        return false;
    }
    // The manifest speaks only for "stage2"; without its configuration the loader does not
    // boot either, and the rewrite puts the patch's back.
    if (VLIBCFileLook((grubDir + kGrubConf).c_str(), VLIBCLookLinks::NoFollow).result !=
        VLIBCLookResult::Present) {
        return false;
    }
    if (!expected) {
        return true;
    }
    VELAChecksumEntry wanted{};
    return VELAChecksumEntryFind(expected, kStage2, &wanted) == 1 &&
           std::strcmp(installed.checksum, wanted.checksum) == 0 &&
           std::strcmp(installed.size, wanted.size) == 0;
}

// The version file is the record that the rewrite is complete: it is written last, in one
// step, and read back. 0, or -1 (logged).
int CommitVersionFile() {
    const std::string target = TopPath(UPDT_GRUB_VER_FILE);
    if (UPDTBootReplaceFile(UPDT_GRUB_VER_FILE, target.c_str()) != 0) {
        VLOG_ERR("Failed to update GRUB version file %s [%m]", target.c_str());
        return -1;
    }
    const std::optional<std::string> wanted = ReadSmallFile(UPDT_GRUB_VER_FILE);
    const std::optional<std::string> written = ReadSmallFile(target);
    if (!wanted || !written || *wanted != *written) {
        VLOG_ERR("Failed to update GRUB version file %s: its copy differs", target.c_str());
        return -1;
    }
    return 0;
}

// A loader without its configuration does not boot. A cut can cost the partition its
// grub.conf (a file system check clears a name whose inode was torn), and the edit below
// only changes one that is there: take the patch's copy then, so that a rerun mends the
// loader instead of failing for good. 0 when `conf` is there now; -1 (logged) otherwise.
int InstallMissingConf(const std::string &conf) {
    const VLIBCLook look = VLIBCFileLook(conf.c_str(), VLIBCLookLinks::NoFollow);
    if (look.result == VLIBCLookResult::Present) {
        return 0;
    }
    if (look.result == VLIBCLookResult::Error) {
        VLOG_ERR("Failed to look at GRUB config %s [%s]", conf.c_str(), std::strerror(look.error));
        return -1;
    }
    const VLIBCLook own = VLIBCFileLook(kGrubConf, VLIBCLookLinks::NoFollow);
    if (own.result == VLIBCLookResult::Error) {
        VLOG_ERR("Failed to look at %s [%s]", kGrubConf, std::strerror(own.error));
        return -1;
    }
    if (own.result == VLIBCLookResult::Missing) {
        // Nothing to take it from: the edit below fails and says so.
        VLOG_ERR("GRUB config %s does not exist, and the patch has none", conf.c_str());
        return 0;
    }
    if (UPDTBootReplaceFile(kGrubConf, conf.c_str()) != 0) {
        VLOG_ERR("Failed to install GRUB config %s [%m]", conf.c_str());
        return -1;
    }
    VLOG(LOG_WARNING, "GRUB config %s did not exist, installed the patch's", conf.c_str());
    return 0;
}

// With the factory partition mounted: puts the new loader, its manifest line and the edited
// configuration into the boot loader directory, syncs and checks them, and only then the
// patch's version file. 1 (also when the check failed: the caller's verification then
// retries, and the old version file keeps asking for a rewrite), or -1.
int Rewrite(const char *newFile, bool oldModel, bool haveNewVersionFile) {
    const std::string top = VELA_BOOT_MOUNT_POINT;
    const std::string grubDir = GrubDir();

    if (const int status = ExtractLoaderLine(newFile, oldModel); status != 0) {
        if (status > 0) {
            VLOG_ERR("Failed to get checksum, Error[%d]", status);
        }
        return -1;
    }
    UPDTRunStatus("/bin/mkdir", {"-p", "--", grubDir});

    // The loader is overwritten where it is, as before: the first stage may find it by
    // its place on the device, which a new file under a new name would not keep.
    const std::string target = oldModel ? grubDir + kStage2 : grubDir;
    int status = UPDTRunStatus("/bin/cp", {"-af", "--", newFile, target});
    if (status != 0) {
        VLOG_ERR("Failed to update GRUB, Error[%d]", status);
        return -1;
    }
    const std::string conf = grubDir + kGrubConf;
    if (InstallMissingConf(conf) != 0) {
        return -1;
    }
    const int ret = VLIBCFileReplaceSubStr(conf.c_str(), "unit=1", "unit=0");
    if (ret < 0) {
        VLOG_ERR("Failed to update GRUB config, Error[%d]", ErrorByte(ret));
        return -1;
    }
    status = UPDTRunStatus("/bin/cp",
                           {"-af", "--", UPDT_GRUB_MANIFEST_TMP, grubDir + VELA_CHECKSUM_FILE});
    if (status != 0) {
        VLOG_ERR("Failed to update checksum, Error[%d]", status);
        return -1;
    }
    if (UPDTBootSyncFs(top.c_str()) != 0) {
        VLOG_ERR("Failed to sync %s [%m]", top.c_str());
        return -1;
    }
    if (!LoaderIntact(UPDT_GRUB_MANIFEST_TMP)) {
        VLOG_ERR("GRUB in %s does not verify, keep the old version file", grubDir.c_str());
        return 1;
    }
    // A patch without a version file leaves the partition's as it is.
    if (haveNewVersionFile && CommitVersionFile() != 0) {
        return -1;
    }
    return 1;
}

// What the factory partition says about its loader.
struct Installed {
    int version = kUnknownOldVersion;
    bool versionFileMissing = false;  // no GRUB_VER at the top, the patch has one
};

// The version of the boot loader on the factory partition. Empty when the partition or
// its version file cannot be looked at: nothing can then be decided.
std::optional<Installed> InstalledGrubVersion(Presence newVersionFile) {
    const std::string path = TopPath(UPDT_GRUB_VER_FILE);
    if (VELAFactoryMount() != 0) {
        VLOG_ERR("Failed to mount factory partition");
        return std::nullopt;
    }
    Installed installed;
    std::optional<Installed> result = installed;
    switch (StatPresence(path.c_str())) {
        case Presence::Missing:
            VLOG_ERR("GRUB version file %s does not exist", path.c_str());
            if (newVersionFile == Presence::Missing) {
                VLOG_ERR("new GRUB version file does not exist");
            } else {
                // It counts as the patch's version; the patch's file is put there only once
                // the loader is known to be the patch's.
                result->versionFileMissing = true;
            }
            break;
        case Presence::Unknown:
            VLOG_ERR("Failed to get old GRUB version");
            result.reset();
            break;
        case Presence::Present: {
            bool unusable = false;
            const std::optional<int> version =
                ReadGrubVersion(path.c_str(), kUnknownOldVersion, unusable);
            if (!version || unusable) {
                VLOG_ERR("Failed to get old GRUB version");
            }
            if (version) {
                result->version = *version;
            } else {
                result.reset();
            }
            break;
        }
    }
    VELAFactoryUmount();
    return result;
}

int GrubUpdate(bool always) {
    const Presence stage2 = StatPresence(kStage2);
    if (stage2 == Presence::Unknown) {
        VLOG_ERR("Failed to stat file %s [%m]", kStage2);
        return -1;
    }
    const bool haveStage2 = stage2 == Presence::Present;
    int oldVersion = kVersionWithoutStage2;
    if (!haveStage2) {
        VLOG_ERR("GRUB upgrade needed file %s does not exist", kStage2);
    }

    // Without the model or the installed build nothing can be decided: that is a failure,
    // never "nothing to do".
    char model[32] = {};
    if (VELAHWVersionGet(model, sizeof model) != 0) {
        VLOG_ERR("Failed to get HW version");
        return -1;
    }
    // The kernel's line may end with a line feed; it is not part of the model name.
    if (const size_t len = std::strlen(model); len > 0 && model[len - 1] == '\n') {
        model[len - 1] = '\0';
    }
    const bool oldModel = IsOldModel(model);
    const int lowestBuild = oldModel ? kLowestBuildOldModel : kLowestBuild;
    const char *newFile = oldModel ? kOldModelLoader : kStage2;

    char build[256] = {};
    if (VLIBCFileGetKeyValue(kSysVersionFile, "buildnumber", build, sizeof build, 0) <= 0) {
        VLOG_ERR("Failed to get build number");
        return -1;
    }
    const long installedBuild = std::strtol(build, nullptr, 10);

    const Presence newVersionFile = StatPresence(UPDT_GRUB_VER_FILE);
    if (newVersionFile == Presence::Unknown) {
        VLOG_ERR("Failed to stat file %s [%m]", UPDT_GRUB_VER_FILE);
        return -1;
    }
    bool versionFileMissing = false;
    if (haveStage2) {
        const std::optional<Installed> installed = InstalledGrubVersion(newVersionFile);
        if (!installed) {
            return -1;
        }
        oldVersion = installed->version;
        versionFileMissing = installed->versionFileMissing;
    }

    int newVersion = kUnknownNewVersion;
    if (newVersionFile == Presence::Missing) {
        VLOG_ERR("GRUB version file does not exist");
    } else {
        bool unusable = false;
        const std::optional<int> version =
            ReadGrubVersion(UPDT_GRUB_VER_FILE, kUnknownNewVersion, unusable);
        if (!version) {
            VLOG_ERR("Failed to get build number");
            return -1;
        }
        if (unusable) {
            VLOG_ERR("Failed to get build number");
        }
        newVersion = *version;
    }
    if (versionFileMissing) {
        // As if the patch's version file had been copied there.
        oldVersion = newVersion > 0 ? newVersion : kUnknownOldVersion;
    }

    if (VELAFactoryMount() != 0) {
        VLOG_ERR("Failed to mount factory partition");
        return -1;
    }
    // Scratch copies a cut left of the files rewritten by rename go even when the loader
    // needs nothing: no later replacement would take them away.
    UPDTBootRemoveScratch(TopPath(UPDT_GRUB_VER_FILE).c_str());
    UPDTBootRemoveScratch((GrubDir() + kGrubConf).c_str());
    bool rewrite = always || installedBuild < lowestBuild || newVersion > oldVersion;
    // The patch's version file goes where there was none only once the loader there is
    // known to be the patch's.
    bool provenPatchLoader = false;
    if (!rewrite) {
        const Presence loader = StatPresence(newFile);
        if (loader == Presence::Unknown) {
            VLOG_ERR("Failed to stat file %s [%m]", newFile);
            VELAFactoryUmount();
            return -1;
        }
        // A loader this patch cannot provide is left alone. Otherwise the installed one must
        // verify, and must be the patch's own when the version file names the same version:
        // an interrupted rewrite is finished here.
        if (loader == Presence::Present) {
            const bool sameVersion = newVersion == oldVersion;
            const int status = sameVersion ? ExtractLoaderLine(newFile, oldModel) : 0;
            if (status < 0 || status > 1) {
                VLOG_ERR("Failed to get checksum, Error[%d]", status);
                VELAFactoryUmount();
                return -1;
            }
            // Status 1: the patch's manifest has no line for its loader to compare with.
            const char *expected = sameVersion && status == 0 ? UPDT_GRUB_MANIFEST_TMP : nullptr;
            if (!LoaderIntact(expected)) {
                VLOG_ERR("GRUB in %s is not the one GRUB_VER names, rewrite it", GrubDir().c_str());
                rewrite = true;
            } else {
                provenPatchLoader = expected != nullptr;
            }
        }
    }
    int result = 0;
    if (rewrite) {
        result = Rewrite(newFile, oldModel, newVersionFile == Presence::Present);
    } else if (versionFileMissing && provenPatchLoader && CommitVersionFile() != 0) {
        result = -1;
    }
    // A partition left mounted is not a finished update.
    if (VELAFactoryUmount() != 0) {
        VLOG_ERR("Failed to unmount factory partition");
        result = -1;
    }
    return result;
}

}  // namespace

int UPDTGrubUpdateAlways(bool always) {
    try {
        return GrubUpdate(always);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Failed to update GRUB: out of memory");
        return -1;
    }
}

int UPDTGrubUpdate() {
    return UPDTGrubUpdateAlways(false);
}

int UPDTGrubVersionCommit() {
    try {
        switch (StatPresence(UPDT_GRUB_VER_FILE)) {
            case Presence::Missing:
                return 0;
            case Presence::Unknown:
                VLOG_ERR("Failed to stat file %s [%m]", UPDT_GRUB_VER_FILE);
                return -1;
            case Presence::Present:
                break;
        }
        const std::optional<std::string> wanted = ReadSmallFile(UPDT_GRUB_VER_FILE);
        const std::optional<std::string> installed = ReadSmallFile(TopPath(UPDT_GRUB_VER_FILE));
        if (wanted && installed && *wanted == *installed) {
            return 0;
        }
        return CommitVersionFile();
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Failed to update GRUB version file: out of memory");
        return -1;
    }
}
