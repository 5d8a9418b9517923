#include "updater/boot_media/boot_media.h"
#include "updater/jobs.h"
#include "updater/settings.h"

int UPDTFactoryJob(UPDTRunSettings &) {
    int stop = 0;
    return UPDTFactoryUpdate(&stop);
}
