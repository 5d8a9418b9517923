// Staging the new system on the target volume and the recovery patch on the root partition.
// Also the clean-up of staged files after a failure and the finish on old systems.
#pragma once

#include <cstdint>

#include "updater/version_record.h"

// Staged names on the target volume.
inline constexpr char UPDT_STAGED_TAR[] = "VelaUpgrade.tar";
inline constexpr char UPDT_STAGED_TGZ[] = "VelaUpgrade.tar.gz";
inline constexpr char UPDT_STAGED_PACKAGES[] = "VelaUpgradePackages";
inline constexpr char UPDT_STAGED_INDEXDB[] = "VelaUpgradeIndexdb.txz";
inline constexpr char UPDT_STAGED_HDPACK[] = "VelaUpgradeVelahdpackImg.txz";

// The system archive in the patch directory.
inline constexpr char UPDT_SYSTEM_ARCHIVE[] = "hda1.tgz";
inline constexpr char UPDT_XZ_PATH[] = "/usr/bin/xz";

// The recovery patch below the mounted root partition, and the scratch list of its
// manifest lines.
inline constexpr char UPDT_RECOVER_PATCH_DIR[] = "/.vela/patch";
inline constexpr char UPDT_RECOVER_LIST[] = "/tmp/checksum.vela.recover";

// Staging unpacks the archive when the target volume has more than the four extract sizes
// plus this margin free, KiB.
inline constexpr int64_t UPDT_UNPACK_MARGIN_KIB = 10239;

// Copies the system patch files and their manifest lines to "/tmpRoot/.vela/patch" on the
// root partition (nothing on a USB-station model). 0, or -1 when any file or the manifest
// could not be copied.
int UPDTSystemMigrationBackup();

// Stages the patch's "hda1.tgz" on the target volume, unpacked as "VelaUpgrade.tar" when
// there is room (or always with -x), else moved as "VelaUpgrade.tar.gz", and writes its
// one-entry manifest beside it. 0 (also without an archive), or -1.
int UPDTStageSystemArchive(const PatchVersionRecord &patch);

// The patch's package directory and archives, and their staged names beside the archive.
struct UPDTPatchArchive {
    const char *source;
    const char *staged;
};
inline constexpr UPDTPatchArchive UPDT_PATCH_ARCHIVES[] = {
    {"packages", UPDT_STAGED_PACKAGES},
    {"indexdb.txz", UPDT_STAGED_INDEXDB},
    {"velahdpack_img.txz", UPDT_STAGED_HDPACK},
};

// Moves "packages", "indexdb.txz" and "velahdpack_img.txz" to their staged names; a failed
// move is logged and the next one follows.
void UPDTMovePatchArchives();

// Which of UPDT_PATCH_ARCHIVES stand in the patch directory (bit i for entry i); one that
// cannot be looked at counts as absent, so that nothing is ever moved over it.
unsigned UPDTPatchArchivesPresent();

// Moves back into the patch directory those of `moved` (bits of UPDTPatchArchivesPresent
// taken before the move) that went to their staged names and are not in the patch again:
// a run that fails after the move leaves the patch whole for a rerun. Failures are logged.
void UPDTReturnPatchArchives(unsigned moved);

// Removes every staged name from the target volume (not its manifest).
void UPDTCleanStagedFiles();

// Writes everything of the filesystem that holds `path` (a directory) to its device. 0,
// or -1 (logged).
int UPDTVolumeSync(const char *path);

// The memory cap of the unpack's threaded decoding, bytes: a quarter of MemAvailable,
// never below the floor. With less than a thread needs, xz decodes with fewer threads, down
// to one, which it does whatever the cap.
inline constexpr char UPDT_MEMINFO_PATH[] = "/proc/meminfo";
inline constexpr int64_t UPDT_UNPACK_MEMORY_FLOOR = int64_t{32} << 20;

// The cap for `memAvailableKiB` KiB of available memory.
int64_t UPDTUnpackMemoryLimitFor(int64_t memAvailableKiB);

// The cap for the MemAvailable line of `meminfo` (UPDT_MEMINFO_PATH), logged with it. A file
// that cannot be read or has no such line gives the floor, logged with the reason: the cap
// only spares memory and never fails the update.
int64_t UPDTUnpackMemoryLimit(const char *meminfo);

// Whether the installed xz takes --memlimit-mt-decompress (xz 5.4 and later), found out
// once per process by running it with that option and --version, and logged. Without it
// (xz 5.2, or xz could not be asked) the unpack uses the plain decode of every release.
bool UPDTXzThreadedDecode();

// Progress value (0 to 70) of an unpack that has written `bytes` of `extractSizeKiB` KiB;
// 0 when the size is unknown.
int UPDTUnpackProgress(int64_t bytes, int64_t extractSizeKiB);

// Finish of a run on an old system (build 5873 or earlier): dumps the PostgreSQL databases
// through a generated script; on later builds only removes a stale script. Never fails the
// run.
void UPDTDatabaseDump();
