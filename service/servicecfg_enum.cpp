/*
 * Collects the full paths of valid service base files and appends them to the caller's list in
 * directory order. Each listed name ending in ".cfg" is checked with ServiceCfgValidate. A file
 * that fails is moved into the error subdirectory and left out of the list.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"

namespace {
// Longest base-file path, in characters.
constexpr size_t kBasePathMax = 254;
}  // namespace

int ServiceCfgEnum(VLIBCStrList **ppList) {
    if (!ppList || !*ppList) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::ListHolder names;
    if (!names) {
        return -1;
    }
    if (VLIBCFileEnumDir(kServiceCfgBaseDir, names.addr(), VLIBC_ENUM_REG) < 0) {
        return -1;
    }
    for (int i = 0; i < names.get()->count; ++i) {
        const char *name = VLIBCListGet(names.get(), i);
        if (!name || !std::string_view(name).ends_with(".cfg")) {
            continue;
        }
        char path[kBasePathMax + 1];
        const int length = std::snprintf(path, sizeof path, "%s/%s", kServiceCfgBaseDir, name);
        // A cut path would name another file; such a name is no service.
        if (length < 0 || static_cast<size_t>(length) > kBasePathMax) {
            continue;
        }
        if (ServiceCfgValidate(path) == 0) {
            if (VLIBCListAppend(ppList, path) < 0) {
                return -1;
            }
            continue;
        }
        // Any mkdir failure, including a directory that already exists, is only logged; the move
        // is still tried.
        if (::mkdir(kServiceCfgErrorDir, 0755) != 0) {
            VLOG_ERR("Failed to mkdir [%s] errno=%d/%m", kServiceCfgErrorDir, errno);
        }
        // This buffer is larger than any accepted name needs: 33 characters of directory, a slash
        // and at most 226 of name, so the target is never cut.
        char moved[kBasePathMax + 256];
        std::snprintf(moved, sizeof moved, "%s/%s", kServiceCfgErrorDir, name);
        // A failed move is only logged; the invalid file stays in place and is skipped again on
        // the next scan.
        if (::rename(path, moved) != 0) {
            VLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path, moved, errno);
        }
    }
    return 0;
}
