/*
 * Appends the distinct string elements of one array member of a JSON object to a string list,
 * skipping non-strings and strings the list already holds.
 */
#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_list.h"

int ServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBCStrList **ppList) {
    SERVICE_CHECK_ARG(pObj != nullptr, "NULL != pObj", -1);
    SERVICE_CHECK_ARG(szKey != nullptr, "((void *)0) != szKey", -1);
    SERVICE_CHECK_ARG(ppList != nullptr && *ppList != nullptr, "NULL != pList", -1);
    json_object *array = nullptr;
    // A missing key or a value that is not an array is not an error: 0 with the list unchanged.
    if (!json_object_object_get_ex(pObj, szKey, &array) ||
        !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string)) {
            continue;
        }
        const char *text = json_object_get_string(item);
        // Duplicates are checked against the whole list, including entries already there before
        // the call, e.g. ["a","b","a"] into ["b"] appends only "a".
        if (VLIBCListFind(*ppList, text) >= 0) {
            continue;
        }
        // A string that cannot be kept would silently shorten the item.
        if (VLIBCListAppend(ppList, text) < 0) {
            return -1;
        }
    }
    // This is the list's total count, so a list that was not empty gives more than the number
    // appended.
    return (*ppList)->count;
}
