#include "service/service.h"
#include "service/service_internal.h"

json_object *ServiceCfgRootObjectGet(const char *szServ) {
    service::UniqueJson root(ServiceCfgLayerObjectGet(szServ, SERVICE_CFG_LAYER_BASE));
    if (!root) {
        return nullptr;
    }
    // A missing or unusable upper layer merges nothing (a null source is ignored).
    for (int layer : {SERVICE_CFG_LAYER_OVERRIDE, SERVICE_CFG_LAYER_RUN}) {
        service::UniqueJson upper(ServiceCfgLayerObjectGet(szServ, layer));
        ServiceCfgObjectMerge(upper.get(), root.get());
    }
    return root.release();
}
