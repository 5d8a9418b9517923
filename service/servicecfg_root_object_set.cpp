/*
 * Writes a JSON object to the configuration file of one layer of a service: it resolves that
 * layer's path and refuses a path longer than kServiceCfgPathMax, returning -1 either way.
 */
#include <cstring>

#include "service/service.h"
#include "service/service_internal.h"

int ServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int layer) {
    SERVICE_CHECK_ARG(szServ != nullptr, "((void *)0) != szServ", -1);
    SERVICE_CHECK_ARG(pObj != nullptr, "NULL != pObj", -1);
    char path[service::kLayerPathSize];
    if (ServiceCfgConfigPathGet(layer, szServ, path, sizeof path) != 0) {
        return -1;
    }
    // A cut path would name another file.
    if (std::strlen(path) > static_cast<size_t>(kServiceCfgPathMax)) {
        VLIBC_ERROR_SET(VLIBC_ERR_VALUE_TOO_LONG);
        return -1;
    }
    return ServiceCfgObjectWrite(path, pObj);
}
