/*
 * Finds the table row for a config-info bit, reads the merged configuration and appends the
 * strings of that row's array to the caller's list. When the row names a parent, the lookup first
 * descends into that top-level object.
 */
#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_list.h"

int ServiceCfgConfigInfoGet(const char *szServ, int type, VLIBCStrList **ppList) {
    SERVICE_CHECK_ARG(szServ != nullptr, "((void *)0) != szServ", -1);
    SERVICE_CHECK_ARG(ppList != nullptr && *ppList != nullptr, "NULL != pList", -1);
    // `type` must be a single bit that is in the table; a combination such as 0x3 finds no row and
    // fails.
    const service::ConfigInfoRow *row = service::ConfigInfoRowFind(type);
    if (!row) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    service::UniqueJson root(ServiceCfgRootObjectGet(szServ));
    if (!root) {
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_CONTENT);
        return -1;
    }
    json_object *parent = root.get();
    // A missing parent object means the item is empty: 0 with nothing appended.
    if (row->parent && !json_object_object_get_ex(root.get(), row->parent, &parent)) {
        return 0;
    }
    if (!json_object_is_type(parent, json_type_object)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_CONTENT);
        return -1;
    }
    // The positive count is not passed on; success returns 0.
    if (ServiceCfgListGetFromArray(parent, row->key, ppList) < 0) {
        return -1;
    }
    return 0;
}
