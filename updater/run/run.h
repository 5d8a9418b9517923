// The update run's phases: entering the patch directory, the analysis, the clean-up of a failure.
#pragma once

#include <cstdint>

#include "updater/settings.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_raii.h"

// Systems up to this build unpack packages on a data volume during the update.
inline constexpr int32_t UPDT_LAST_BUILD_WITH_VOLUME_CHECK = 7277;

// Analyses the patch in g_runSettings.patchDir against the running system and, in
// network-install mode, against the system on the root partition (which is unmounted
// again on every way out). Fills `patch` (zeroed first; may be null). Returns 0, 5 (root
// partition cannot be mounted), 12 (other model), 16 (no room), or the error number of
// the version readers or the gate.
int UPDTAnalyse(int networkInstall, PatchVersionRecord *patch);

// Is there an internal volume with more than twice `packageExtractSize` KiB free? Mount
// points other than "/volume<n>" do not count; with none of those at all the check
// passes. A refusal names the space needed in the message file. 0, or -1.
int CheckPackageSize(int64_t packageExtractSize);

// Entering the patch directory at the start of an update run.
// Opens "." into `startDir` so the run can return there; 0, or UPDT_ERR_OPEN_CWD.
int UPDTStartDirOpen(vlibc::UniqueFd &startDir);
// The directory that holds the program named by `argv0` (cut to 255 characters), or
// "<target volume>/upd@te" when `argv0` holds no "/". Writes at most `size` bytes.
void UPDTPatchDirDerive(const char *argv0, const char *targetVolume, char *out, int size);
// Derives the patch directory into `s.patchDir`, changes into it and makes it absolute.
// 0, or UPDT_ERR_CHDIR.
int UPDTPatchDirEnter(UPDTRunSettings &s);

// End of a failed update run, before the failure report: on build 7135 the "kos-upgrade"
// reason is removed from every package service's run layer.
void UPDTPackageServicesReset();
