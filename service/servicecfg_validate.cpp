/*
 * Checks that a service configuration file is readable JSON and fits a fixed schema table. Each
 * row names a key, the top-level object that holds it (or the root), its JSON type and whether it
 * may be absent. Rows are checked in table order until the end row with a null key. The first
 * failing row logs its reason, sets a bad-content error and makes validation return -1.
 */
#include <cerrno>

#include <unistd.h>

#include "service/service.h"
#include "service/service_internal.h"

namespace {

// One schema rule. A row with a parent looks only one level deep, inside that top-level member of
// the root.
struct SchemaRow {
    const char *key;
    const char *parent;  // enclosing top-level object, null for the root
    json_type type;
    int optional;  // 1 optional, 0 required
};

// Visited in this order; the first failing row decides the message.
// clang-format off
constexpr SchemaRow kSchema[] = {
    {"service_name",             nullptr,             json_type_string, 1},
    {"user_controllable",        nullptr,             json_type_string, 1},
    {"support_one_click_enable", nullptr,             json_type_string, 1},
    {"auto_start",               nullptr,             json_type_string, 0},
    {"volume",                   "required_resource", json_type_array,  1},
    {"share",                    "required_resource", json_type_array,  1},
    {"custom",                   "required_resource", json_type_array,  1},
    {"init_job_map",             nullptr,             json_type_object, 0},
    {"upstart",                  "init_job_map",      json_type_array,  0},
    {"sysv",                     "init_job_map",      json_type_array,  1},
    {"required_velaservice",     nullptr,             json_type_array,  1},
    {"conflict_velaservice",     nullptr,             json_type_array,  1},
    {"firewall_section_map",     nullptr,             json_type_array,  1},
    {"status_hook",              nullptr,             json_type_string, 1},
    {"start_hook",               nullptr,             json_type_string, 1},
    {"stop_hook",                nullptr,             json_type_string, 1},
    {"restart_hook",             nullptr,             json_type_string, 1},
    {"reload_hook",              nullptr,             json_type_string, 1},
    {"display_name",             nullptr,             json_type_string, 1},
    {"skip_bootup_check",        nullptr,             json_type_string, 1},
    {"request_service",          nullptr,             json_type_array,  1},
    {"set_start_on_bootup",      nullptr,             json_type_string, 1},
    {"set_stop_on_bootup",       nullptr,             json_type_string, 1},
    {nullptr,                    nullptr,             json_type_null,   0},
};
// clang-format on

// Name printed for the root, which has none.
constexpr const char *kRootName = "(null)";

// True when the row passes; otherwise its message is logged.
bool RowPasses(json_object *root, const SchemaRow &row) {
    json_object *parent = root;
    if (row.parent) {
        if (!json_object_object_get_ex(root, row.parent, &parent)) {
            // An optional row passes without looking at its key when its parent is absent. A
            // required row such as upstart fails here, but init_job_map's own root row fails
            // first.
            if (row.optional) {
                return true;
            }
            VLOG_ERR("required object [%s] is not exist", row.parent);
            return false;
        }
    }
    // A parent that is present but is not an object fails even an optional row, because the key
    // cannot be looked up in it.
    if (!json_object_is_type(parent, json_type_object)) {
        VLOG_ERR("[%s] is not a json type object", row.parent ? row.parent : kRootName);
        return false;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(parent, row.key, &value)) {
        if (row.optional) {
            return true;
        }
        VLOG_ERR("required key [%s] not exist", row.key);
        return false;
    }
    if (!json_object_is_type(value, row.type)) {
        VLOG_ERR("[%s] json type is not correct", row.key);
        return false;
    }
    // Arrays must also be non-empty, so an optional volume array that is present but empty fails.
    if (row.type == json_type_array && json_object_array_length(value) == 0) {
        VLOG_ERR("[%s] json array is empty", row.key);
        return false;
    }
    return true;
}

}  // namespace

int ServiceCfgValidate(const char *szPath) {
    if (!szPath) {
        VLOG_ERR("Bad Parameters.");
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // access is used only to tell a missing file from other failures. A null parse result
    // afterwards is reported as bad content.
    if (::access(szPath, R_OK) != 0) {
        VLIBC_ERROR_SET(errno == ENOENT ? VLIBC_ERR_NO_SUCH_FILE : VLIBC_ERR_SYSTEM);
        return -1;
    }
    service::UniqueJson root(json_object_from_file(szPath));
    if (!root) {
        VLOG_ERR("[%s] is not a json format file.", szPath);
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_CONTENT);
        return -1;
    }
    for (const SchemaRow *row = kSchema; row->key; ++row) {
        if (!RowPasses(root.get(), *row)) {
            VLOG_ERR("[%s] CheckFromat failed", szPath);
            VLIBC_ERROR_SET(VLIBC_ERR_BAD_CONTENT);
            return -1;
        }
    }
    return 0;
}
