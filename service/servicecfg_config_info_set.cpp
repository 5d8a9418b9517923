/*
 * Rewrites one config-info item in the single layer the table assigns to it, not in the merged
 * view. The layer's own object is read, and the row's parent object is found or recreated. The old
 * key is dropped and, for a non-empty list, replaced by a new string array. The whole layer object
 * is then written back through ServiceCfgRootObjectSet.
 */
#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_list.h"

int ServiceCfgConfigInfoSet(const char *szServ, int type, const VLIBCStrList *pList) {
    SERVICE_CHECK_ARG(szServ != nullptr, "((void *)0) != szServ", -1);
    const service::ConfigInfoRow *row = service::ConfigInfoRowFind(type);
    if (!row) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The layer's own object is used here, because writing the merged view back would copy base
    // and other-layer values into this layer's file.
    service::UniqueJson layer(ServiceCfgLayerObjectGet(szServ, row->layer));
    if (!layer) {
        VLOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_CONTENT);
        return -1;
    }
    json_object *parent = layer.get();
    if (row->parent) {
        // A parent that is missing or is not an object is replaced by an empty one, and any
        // non-object value stored under that key is dropped.
        if (!json_object_object_get_ex(layer.get(), row->parent, &parent) ||
            !json_object_is_type(parent, json_type_object)) {
            json_object_object_del(layer.get(), row->parent);
            parent = json_object_new_object();
            if (!parent || json_object_object_add(layer.get(), row->parent, parent) != 0) {
                // This releases the new object when adding it failed; when creating it failed, the
                // pointer is null and put does nothing.
                json_object_put(parent);
                VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
                return -1;
            }
        }
    }
    // Deleted first so a null or empty list leaves the key absent rather than an empty array.
    json_object_object_del(parent, row->key);
    if (pList && pList->count > 0) {
        service::UniqueJson array(json_object_new_array());
        if (!array) {
            VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
        for (int i = 0; i < pList->count; ++i) {
            const char *text = VLIBCListGet(pList, i);
            // A null entry in the list fails the whole call like an allocation failure; the file
            // is only written at the end, so it stays as it was.
            json_object *item = text ? json_object_new_string(text) : nullptr;
            if (!item || json_object_array_add(array.get(), item) != 0) {
                json_object_put(item);
                VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
                return -1;
            }
        }
        if (json_object_object_add(parent, row->key, array.get()) != 0) {
            VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
        // The parent holds the reference now.
        (void)array.release();
    }
    return ServiceCfgRootObjectSet(szServ, layer.get(), row->layer) == 0 ? 0 : -1;
}
