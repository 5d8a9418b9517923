/*
 * Maps a volume path to a type code and number: -1 for null arguments, 0 for an unrecognized path,
 * 1 after filling info. The first table prefix that matches picks the type; digits_only prefixes
 * also require all text before the first slash to be digits. Leading digits after the prefix
 * become the number, else 0.
 */
#include <algorithm>
#include <charconv>
#include <string_view>

#include "vlibc/vlibc_log.h"
#include "volume/volume.h"

namespace {

struct VolumePrefix {
    std::string_view text;
    int32_t type;
    bool digits_only;  // the rest up to the first "/" must be a number
};

// "/volume" begins all the others, so it is tried last.
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", VOLUME_PATH_X, true},        {"/volumeUSB", VOLUME_PATH_USB, false},
    {"/volumeSATA", VOLUME_PATH_SATA, false}, {"/volumeGluster", VOLUME_PATH_GLUSTER, false},
    {"/volume", VOLUME_PATH_INTERNAL, true},
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

int VolumePathParse(const char *path, VolumePathInfo *info) {
    if (!path || !info) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const std::string_view text(path);
    const auto *prefix =
        std::find_if(std::begin(kPrefixes), std::end(kPrefixes),
                     [text](const VolumePrefix &p) { return text.starts_with(p.text); });
    if (prefix == std::end(kPrefixes)) {
        VLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
        return 0;
    }
    const std::string_view rest = text.substr(prefix->text.size());
    if (prefix->digits_only) {
        // With no slash, find returns npos and head is the whole rest; an empty head passes, so
        // "/volume" alone gives number 0.
        const std::string_view head = rest.substr(0, rest.find('/'));
        if (!std::all_of(head.begin(), head.end(), IsDigit)) {
            VLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
            return 0;
        }
    }
    // Only the leading digit run is read, e.g. "/volumeUSB3p1" gives 3.
    const auto digits_end = std::find_if_not(rest.begin(), rest.end(), IsDigit);
    int32_t number = 0;
    if (digits_end != rest.begin()) {
        const char *first = rest.data();
        const auto [ptr, ec] = std::from_chars(first, first + (digits_end - rest.begin()), number);
        if (ec != std::errc{}) {
            // No volume carries a number beyond int32; such a name is not one of ours.
            VLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
            return 0;
        }
    }
    // info is written only here, so the 0 and -1 returns leave it unchanged.
    info->number = number;
    info->type = prefix->type;
    return 1;
}
