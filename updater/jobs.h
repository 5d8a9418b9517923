// The jobs the dispatcher chooses from: the update run and the side jobs.
#pragma once

#include "updater/settings.h"

// Each returns its result, which becomes the exit status.
int UPDTUpdateRun(UPDTRunSettings &s);
int UPDTDiskCheck(UPDTRunSettings &s);
int UPDTRecoverCheck(UPDTRunSettings &s);
int UPDTChecksOnly(UPDTRunSettings &s);
// Runs with the working directory in the patch directory (-f).
int UPDTFactoryJob(UPDTRunSettings &s);
