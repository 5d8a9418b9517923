#include "updater/updater.h"

// Filled in once the service configuration store exists: on a failed run of build 7135
// the package services' "kos-upgrade" reason is taken back here.
void UPDTPackageServicesReset() {}
