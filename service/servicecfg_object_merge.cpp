#include "service/service.h"
#include "service/service_internal.h"

void ServiceCfgObjectMerge(json_object *pSrc, json_object *pDst) {
    // Merging an object into itself would delete the entries being walked.
    if (pSrc == pDst || !json_object_is_type(pSrc, json_type_object) ||
        !json_object_is_type(pDst, json_type_object)) {
        return;
    }
    for (const lh_entry *entry = json_object_get_object(pSrc)->head; entry; entry = entry->next) {
        const char *key = static_cast<const char *>(lh_entry_k(entry));
        auto *value = static_cast<json_object *>(const_cast<void *>(lh_entry_v(entry)));
        json_object_object_del(pDst, key);
        // The destination takes its own reference; the source keeps its value.
        json_object_object_add(pDst, key, json_object_get(value));
    }
}
