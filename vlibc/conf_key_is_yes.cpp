#include <strings.h>

#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_file.h"

int VLIBCConfKeyIsYes(const char *key) {
    if (!key) {
        return 0;
    }
    // Five bytes hold "yes" in any case; anything longer cannot be a yes and fails to fit.
    char value[5] = {};
    if (VLIBCFileGetKeyValue(VLIBC_PLATFORM_DEFAULTS, key, value, sizeof value, 0) < 0) {
        return 0;
    }
    return ::strcasecmp(value, "yes") == 0 ? 1 : 0;
}
