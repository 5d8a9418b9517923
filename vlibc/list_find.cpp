#include <cstring>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

int VLIBCListFind(const VLIBCStrList *list, const char *text) {
    if (!list || !text) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (int i = 0; i < list->count; ++i) {
        // Gap items share the block's last byte; they are placeholders, not values.
        if (list->items[i] != list->empty && std::strcmp(list->items[i], text) == 0) {
            return i;
        }
    }
    return -1;
}
