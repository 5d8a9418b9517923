#include <cstring>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

char *VLIBCListRemove(VLIBCStrList *list, int index) {
    if (!list || index < 0 || index >= list->count) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *item = list->items[index];
    std::memmove(&list->items[index], &list->items[index + 1],
                 static_cast<size_t>(list->count - index - 1) * sizeof(char *));
    --list->count;
    // Only the slot comes back; the string stays in the block until the next growth.
    list->free += static_cast<int>(sizeof(char *));
    return item;
}
