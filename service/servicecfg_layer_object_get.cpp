/*
 * Reads one configuration layer of a service as a JSON object, treating the base layer strictly
 * and the override and run layers leniently. A missing or unparsable override or run file gives a
 * fresh empty object. An override or run file holding anything but an object is deleted and gives
 * null. The base layer must be a regular file holding an object that also passes
 * ServiceCfgValidate.
 */
#include <cstring>

#include <unistd.h>

#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_file.h"

json_object *ServiceCfgLayerObjectGet(const char *szServ, int layer) {
    SERVICE_CHECK_ARG(szServ != nullptr, "((void *)0) != szServ", nullptr);
    // The extra byte past the maximum lets a path that was cut show up as longer than
    // kServiceCfgPathMax.
    char path[service::kLayerPathSize];
    // A cut path would name another file.
    if (ServiceCfgConfigPathGet(layer, szServ, path, sizeof path) != 0 ||
        std::strlen(path) > static_cast<size_t>(kServiceCfgPathMax)) {
        VLOG_ERR("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    service::UniqueJson obj;
    if (!VLIBCFileIsRegular(path)) {
        if (layer == SERVICE_CFG_LAYER_BASE) {
            VLOG_ERR("service config for service [%s] is not exist", szServ);
            return nullptr;
        }
    } else {
        // An unreadable or unparsable file gives null here and falls into the empty-object case;
        // for the base layer, the file itself must still pass validation below.
        obj.reset(json_object_from_file(path));
    }
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            VLOG_ERR("Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    if (layer != SERVICE_CFG_LAYER_BASE) {
        if (json_object_is_type(obj.get(), json_type_object)) {
            return obj.release();
        }
        VLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 szServ, layer, path);
        ::unlink(path);
        return nullptr;
    }
    if (!json_object_is_type(obj.get(), json_type_object)) {
        VLOG_ERR("Incorrect object format on service [%s]", szServ);
        return nullptr;
    }
    // Validation reads the file again rather than checking obj.
    if (ServiceCfgValidate(path) != 0) {
        VLOG_ERR("Failed to validate service file [%s]", path);
        return nullptr;
    }
    return obj.release();
}
