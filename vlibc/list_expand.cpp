#include <climits>
#include <cstdlib>
#include <cstring>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

VLIBCStrList *VLIBCListExpand(VLIBCStrList *list) {
    if (!list) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // Block sizes are ints: a block that cannot double cannot grow.
    if (list->capacity > INT_MAX / 2) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    VLIBCStrList *grown = VLIBCListAlloc(list->capacity * 2);
    if (!grown) {
        return nullptr;
    }
    grown->count = list->count;
    grown->order = list->order;
    // Only live items are copied, which compacts away the strings of removed items.
    for (int i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        if (item == list->empty) {
            grown->items[i] = grown->empty;
        } else {
            const size_t len = std::strlen(item) + 1;
            grown->top -= len;
            std::memcpy(grown->top, item, len);
            grown->items[i] = grown->top;
            grown->free -= static_cast<int>(len);
        }
        grown->free -= static_cast<int>(sizeof(char *));
    }
    std::free(list);
    return grown;
}
