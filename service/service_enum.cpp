/*
 * Lists service names by taking each valid base-file path from ServiceCfgEnum, keeping the text
 * after its last slash and dropping the four-character suffix. Names are cut to 254 characters and
 * appended to the caller's existing list.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_list.h"

namespace {
// Longest service name, in characters.
constexpr size_t kNameMax = 254;
constexpr size_t kSuffixLength = 4;  // ".cfg"
}  // namespace

int ServiceEnum(VLIBCStrList **ppList) {
    if (!ppList || !*ppList) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::ListHolder paths;
    if (!paths || ServiceCfgEnum(paths.addr()) != 0) {
        return -1;
    }
    for (int i = 0; i < paths.get()->count; ++i) {
        const char *path = VLIBCListGet(paths.get(), i);
        if (!path) {
            continue;
        }
        const char *slash = std::strrchr(path, '/');
        std::string_view file(slash ? slash + 1 : path);
        // Names shorter than the suffix give no service name; "nfs.cfg", for example, gives "nfs".
        if (file.size() < kSuffixLength) {
            continue;
        }
        file.remove_suffix(kSuffixLength);
        char name[kNameMax + 1];
        const size_t keep = std::min(file.size(), kNameMax);
        file.copy(name, keep);
        name[keep] = '\0';
        // On failure, the names appended so far stay in the caller's list.
        if (VLIBCListAppend(ppList, name) < 0) {
            return -1;
        }
    }
    return 0;
}
