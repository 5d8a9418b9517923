// Shared by the service units only: the config-info table, argument checks and an owner
// for json-c objects.
#pragma once

#include <memory>

#include <json-c/json.h>

#include "service/service.h"
#include "vlibc/vlibc_log.h"

namespace service {

struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
// Holds one reference; the object goes when the last reference does.
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

// One config-info item: a string array addressed by a type bit.
struct ConfigInfoRow {
    int32_t type;
    const char *key;
    const char *parent;  // enclosing top-level object, null for the root
    int32_t layer;       // the layer ServiceCfgConfigInfoSet writes
};

// clang-format off
inline constexpr ConfigInfoRow kConfigInfoTable[] = {
    {SERVICE_CFG_INFO_VOLUME,           "volume",               "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_SHARE,            "share",                "required_resource", SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_CUSTOM,           "custom",               nullptr,             SERVICE_CFG_LAYER_RUN},
    {SERVICE_CFG_INFO_UPSTART,          "upstart",              "init_job_map",      SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_SYSV,             "sysv",                 "init_job_map",      SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_REQUIRED_SERVICE, "required_velaservice", nullptr,             SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_CONFLICT_SERVICE, "conflict_velaservice", nullptr,             SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr,             SERVICE_CFG_LAYER_OVERRIDE},
    {SERVICE_CFG_INFO_REQUEST_SERVICE,  "request_service",      nullptr,             SERVICE_CFG_LAYER_OVERRIDE},
    {0,                                 nullptr,                nullptr,             0},
};
// clang-format on

// The row of `type`, or null when no row has that bit.
inline const ConfigInfoRow *ConfigInfoRowFind(int type) {
    for (const ConfigInfoRow *row = kConfigInfoTable; row->key; ++row) {
        if (row->type == type) {
            return row;
        }
    }
    return nullptr;
}

// Room for any layer path plus one byte to tell a path that was cut.
inline constexpr int kLayerPathSize = kServiceCfgPathMax + 2;

}  // namespace service

// Logs the failed condition `text`, records 0x0D00 and leaves with `ret`.
#define SERVICE_CHECK_ARG(cond, text, ret)                       \
    do {                                                         \
        if (!(cond)) {                                           \
            VLOG_ERR("Invaild Argument (%s)=[%d]\n", (text), 0); \
            VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);            \
            return ret;                                          \
        }                                                        \
    } while (0)
