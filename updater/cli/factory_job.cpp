// The -f job: the boot loader update on the factory partition alone.
#include "updater/boot_media/boot_media.h"
#include "updater/jobs.h"
#include "updater/settings.h"

int UPDTFactoryJob(UPDTRunSettings &) {
    int stop = 0;
    return UPDTFactoryUpdate(&stop);
}
