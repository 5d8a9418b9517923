/*
 * True only when the merged configuration's top-level is_package string is exactly "yes".
 */
#include <cstring>

#include "service/service.h"
#include "service/service_internal.h"

bool ServiceIsPackage(const char *szService) {
    SERVICE_CHECK_ARG(szService != nullptr, "((void *)0) != szService", false);
    char value[32] = {};
    // An absent key returns 0, so a service without is_package is not a package.
    return ServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
           std::strcmp(value, "yes") == 0;
}
