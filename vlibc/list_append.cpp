/*
 * Appends by inserting at index count; the insert may grow the block and replace *list.
 */
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

int VLIBCListAppend(VLIBCStrList **list, const char *text) {
    if (!list || !*list) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(list, (*list)->count, text);
}
