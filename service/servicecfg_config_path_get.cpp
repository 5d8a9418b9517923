/*
 * Forms a layer's configuration path from the layer directory, a slash, the service name and
 * ".cfg", e.g. layer 1 and "nfs" give "/usr/vela/etc/velaservice.override/nfs.cfg".
 */
#include <cstdio>

#include "service/service.h"
#include "service/service_internal.h"

namespace {
// Directory of each layer, indexed by layer number; the file is "%s.cfg" in it.
constexpr const char *kLayerDirs[] = {
    kServiceCfgBaseDir,
    kServiceCfgOverrideDir,
    kServiceCfgRunDir,
};
}  // namespace

int ServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath) {
    SERVICE_CHECK_ARG(szServ != nullptr, "((void *)0) != szServ", -1);
    SERVICE_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    SERVICE_CHECK_ARG(0 < cbPath, "0 < cbPath", -1);
    // This range check keeps the index into kLayerDirs in bounds.
    if (layer < SERVICE_CFG_LAYER_BASE || layer > SERVICE_CFG_LAYER_RUN) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A path longer than cbPath - 1 is cut without an error, so callers detect the cut by its
    // length.
    std::snprintf(szPath, static_cast<size_t>(cbPath), "%s/%s.cfg", kLayerDirs[layer], szServ);
    return 0;
}
