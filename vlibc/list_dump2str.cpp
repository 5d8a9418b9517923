/*
 * Joins the items into buf with the separator between them and returns the joined length, or -1
 * when the result would not fit with its terminating zero.
 */
#include <cstring>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

int VLIBCListDump2Str(const VLIBCStrList *list, const char *separator, char *buf, int size) {
    if (!list || !separator || !buf || size <= 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        VLOG_ERR("Parameter error");
        return -1;
    }
    // Zeroing the whole buffer supplies the terminator, since items are copied without theirs.
    std::memset(buf, 0, static_cast<size_t>(size));
    const size_t sep_len = std::strlen(separator);
    const auto limit = static_cast<size_t>(size);
    size_t total = 0;
    for (int i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        const size_t item_len = std::strlen(item);
        // With items "ab" and "c", separator ", " and size 6: joined is 2, then 5, which fits;
        // with size 5 the second item fails.
        const size_t joined = total + item_len + (i > 0 ? sep_len : 0);
        // The terminating zero needs a byte of its own.
        if (joined >= limit) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUTPUT_TOO_LONG);
            return -1;
        }
        char *out = buf + total;
        if (i > 0 && sep_len > 0) {
            std::memcpy(out, separator, sep_len);
            out += sep_len;
        }
        std::memcpy(out, item, item_len);
        total = joined;
    }
    return static_cast<int>(total);
}
