// The version gate: may this installed system take this patch directly?
#pragma once

#include "updater/version_record.h"

// Error numbers stored by UPDTCheckUpgradePath.
enum : int {
    UPDT_GATE_ERR_NOT_NEWER = 10,
    UPDT_GATE_ERR_MAJOR = 13,
    UPDT_GATE_ERR_TOO_OLD = 20,
};

// Returns 0 when the step is legal (and records it in the update log), else -1 with an
// error number in `err` (untouched for missing arguments). A system too old for a direct
// update also gets a sentence in the message file naming the release to install first.
int UPDTCheckUpgradePath(const VersionRecord *sys, const PatchVersionRecord *patch,
                         int networkInstall, int reinstallAllowed, int *err);

// The gate's decision alone, without its log lines and reports: 0 when the step is legal,
// else the error number. For UPDT_GATE_ERR_TOO_OLD `sentence` (when given) receives the
// sentence that names the release to install first; otherwise null.
int UPDTUpgradePathVerdict(const VersionRecord &sys, const PatchVersionRecord &patch,
                           int networkInstall, int reinstallAllowed, const char **sentence);
