/*
 * Empties the list in place, reclaiming every slot and string without reallocating.
 */
#include "vlibc/vlibc_list.h"

void VLIBCListReset(VLIBCStrList *list) {
    if (!list) {
        return;
    }
    list->count = 0;
    list->top = reinterpret_cast<char *>(list) + list->capacity;
    list->free = list->capacity - kVLIBCListHeaderSize;
}
