// The -p job: the compatibility check alone.
#include "updater/checks/pre_check.h"
#include "updater/jobs.h"
#include "updater/settings.h"

int UPDTChecksOnly(UPDTRunSettings &) {
    return PreUpdateCheck();
}
