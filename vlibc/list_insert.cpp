#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

// The most `free` any block grown from this one can ever offer. Growth doubles an int
// capacity, so a request beyond this fails at once instead of after a run of huge
// allocations.
uint64_t ReachableRoom(const VLIBCStrList *list) {
    int64_t capacity = list->capacity;
    while (capacity <= INT_MAX / 2) {
        capacity *= 2;
    }
    return static_cast<uint64_t>(capacity - kVLIBCListHeaderSize);
}

bool InsideBlock(const VLIBCStrList *list, const char *text) {
    const auto *begin = reinterpret_cast<const char *>(list);
    const std::less<const char *> before;
    return !before(text, begin) && before(text, begin + list->capacity);
}

}  // namespace

int VLIBCListInsert(VLIBCStrList **list, int index, const char *text) {
    if (!list || !*list || !text || index < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t len = std::strlen(text) + 1;
    const int count = (*list)->count;
    const uint64_t slots = index > count ? static_cast<uint64_t>(index - count) + 1 : 1;
    const uint64_t room = len + slots * sizeof(char *);
    if (room > ReachableRoom(*list)) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    // Growth frees the old block; a text taken from this very list must survive it.
    vlibc::UniqueMalloc<char> saved;
    if (room > static_cast<uint64_t>((*list)->free) && InsideBlock(*list, text)) {
        saved.reset(static_cast<char *>(std::malloc(len)));
        if (!saved) {
            VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
        std::memcpy(saved.get(), text, len);
        text = saved.get();
    }
    while (room > static_cast<uint64_t>((*list)->free)) {
        VLIBCStrList *grown = VLIBCListExpand(*list);
        if (!grown) {
            VLIBC_ERROR_SET(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
        *list = grown;
    }

    VLIBCStrList *l = *list;
    l->top -= len;
    std::memcpy(l->top, text, len);
    if (index < l->count) {
        std::memmove(&l->items[index + 1], &l->items[index],
                     static_cast<size_t>(l->count - index) * sizeof(char *));
        ++l->count;
    } else {
        for (int i = l->count; i < index; ++i) {
            l->items[i] = l->empty;
        }
        l->count = index + 1;
    }
    l->items[index] = l->top;
    l->free -= static_cast<int>(room);
    return index;
}
