// Filling a text of the patch's strings file with one value, never using the text as a format.
#include <cstring>

#include "updater/checks/pre_check.h"

int UPDTTemplateFill(const char *tmpl, const char *text, char *out, int size) {
    if (!tmpl || !text || !out || size <= 0) {
        return -1;
    }
    const size_t room = static_cast<size_t>(size) - 1;
    size_t used = 0;
    auto put = [&](const char *from, size_t length) {
        const size_t n = length < room - used ? length : room - used;
        std::memcpy(out + used, from, n);
        used += n;
    };
    // Plain text: any "%" other than the first "%s" is a character like the rest.
    if (const char *slot = std::strstr(tmpl, "%s")) {
        put(tmpl, static_cast<size_t>(slot - tmpl));
        put(text, std::strlen(text));
        put(slot + 2, std::strlen(slot + 2));
    } else {
        put(tmpl, std::strlen(tmpl));
    }
    out[used] = '\0';
    return static_cast<int>(used);
}
