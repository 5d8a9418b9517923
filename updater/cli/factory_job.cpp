#include "updater/updater.h"
#include "updater/updater_boot.h"

int UPDTFactoryJob(UPDTRunSettings &) {
    int stop = 0;
    return UPDTFactoryUpdate(&stop);
}
