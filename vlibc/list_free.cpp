/*
 * Releases everything in one call: header, slots and strings share one block.
 */
#include <cstdlib>

#include "vlibc/vlibc_list.h"

void VLIBCListFree(VLIBCStrList *list) {
    std::free(list);
}
