#include "updater/updater.h"
#include "updater/updater_util.h"

int UPDTChecksOnly(UPDTRunSettings &) {
    return PreUpdateCheck();
}
