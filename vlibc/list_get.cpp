/*
 * Returns a pointer into the block itself, which growth of the list frees.
 */
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

const char *VLIBCListGet(const VLIBCStrList *list, int index) {
    if (!list || index < 0 || index >= list->count) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->items[index];
}
