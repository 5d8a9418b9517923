/*
 * Allocates one block holding the header, an item-pointer array growing up after it, and strings
 * stacked down from the end; sizes below the minimum are raised to it.
 */
#include <cstdlib>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

VLIBCStrList *VLIBCListAlloc(int size) {
    if (size < kVLIBCListMinSize) {
        size = kVLIBCListMinSize;
    }
    auto *list = static_cast<VLIBCStrList *>(std::malloc(static_cast<size_t>(size)));
    if (!list) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    char *end = reinterpret_cast<char *>(list) + size;
    list->capacity = size;
    list->count = 0;
    list->free = size - kVLIBCListHeaderSize;
    list->order = 0;
    list->top = end;
    // The last byte is a shared empty string that gap items point to.
    list->empty = end - 1;
    *list->empty = '\0';
    return list;
}
