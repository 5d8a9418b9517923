// The boot media steps: the boot partition's files and the factory partition's loader.
// Files are backed up, installed, restored and removed one by one; the boot loader on the
// factory partition is rewritten when the builds ask for it.
// Every step runs with the working directory in the patch directory.
#pragma once

#include "boot/boot_patch.h"

// Backup directory of the boot partition's files, under the target volume.
inline constexpr char UPDT_BOOT_BACKUP_DIR[] = "velab@ckup";
// The boot partition's manifest is rebuilt here before it is copied over.
inline constexpr char UPDT_BOOT_MANIFEST_TMP[] = "/tmp/checksum.vela.tmp";
// The boot loader directory's manifest line is extracted here.
inline constexpr char UPDT_GRUB_MANIFEST_TMP[] = "/tmp/checksum.vela.boot1";
// Boot loader version file, in the patch and at the top of the factory partition.
inline constexpr char UPDT_GRUB_VER_FILE[] = "GRUB_VER";
// Marker in the patch: also copy the ramdisk, kernel and grub.conf to the factory partition.
inline constexpr char UPDT_FACTORY_SPECIAL_MARKER[] = ".update_velaboot1";

// Replaces `target` by a copy of the regular file `source` so that the name holds either
// the old or the new file whatever happens: the copy goes into "<target>.XXXXXX" beside
// it, is given the old file's owner and mode (the source's when there was none), synced
// and renamed over it, and the directory is synced. 0, or -1 with errno set; the target is
// then as it was and no temporary name is left.
int UPDTBootReplaceFile(const char *source, const char *target);

// A run cut between creating a scratch copy ("<target>.XXXXXX") and its rename leaves the
// copy beside the target; on a small boot partition every such leftover takes room for
// good. Only this program writes the boot media (under the boot lock), so such names are
// its own: each is removed. Housekeeping: a failure is logged, nothing is returned.
void UPDTBootRemoveScratch(const char *target);

// Writes what the filesystem holding `dir` has cached to its device. 0, or -1 with errno.
int UPDTBootSyncFs(const char *dir);

// Boot partition steps; the boot partition is mounted by the caller, `table` is the
// working copy of VELA_BOOT_PATCH_TABLE filled by VELABootInitPatch.

// Copies the files the patch replaces from the boot partition into
// "<target volume>/velab@ckup". 0, or -1 when the directory cannot be made or a required
// file cannot be saved.
int UPDTBootBackup(PATCHINFO *table, int count);

// Installs the patch's boot files and, unless `smallUpdate`, rebuilds the boot partition's
// manifest from the patch's lines for the installed files, in table order. 0; -1; or the
// error number of a version-record read.
int UPDTBootInstall(PATCHINFO *table, int count, int smallUpdate);

// Puts the saved files back; a replaced file that had no backup is deleted. 0, or -1 when
// any file was not restored (every record is tried).
int UPDTBootRestore(PATCHINFO *table, int count);

// Mounts the boot partition, removes `name` from it if present and unmounts. 0; -1 when
// the partition cannot be mounted; the remover's (positive) exit status when it failed.
int UPDTBootRemoveFile(const char *name);

// Rewrites the boot loader on the factory partition when the installed build or the boot
// loader versions ask for it. 1 when it was rewritten (its directory must be verified), 0
// when nothing was needed, -1 on failure.
int UPDTGrubUpdate();
// The same; with `always` the rewrite is made even when build and versions need none.
int UPDTGrubUpdateAlways(bool always);
// With the factory partition mounted and its rewritten loader verified: makes sure its
// version file is the patch's (a patch without one leaves it alone). 0, or -1 (logged).
int UPDTGrubVersionCommit();

// The boot loader update with its verification, up to five attempts. 0 on success, 21 or
// -1 on failure. `stop` is set to 1 when the update must end without a rollback (a failed
// verification in a group update), else 0.
int UPDTFactoryUpdate(int *stop);

// Copies "rd.gz", "zImage" and "grub.conf" from the patch to the factory partition, up to
// five attempts. 0, or 21.
int UPDTFactorySpecialUpdate();
