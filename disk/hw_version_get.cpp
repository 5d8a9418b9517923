#include <cstring>

#include "disk/disk.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

int VELAHWVersionGet(char *buf, int size) {
    // A size below 1 leaves no room for any text (and must not reach memset).
    if (!buf || size < 1) {
        return -1;
    }
    vlibc::UniqueFile file(std::fopen(VELA_HW_VERSION_PATH, "re"));
    if (!file) {
        return -1;
    }
    std::memset(buf, 0, static_cast<size_t>(size));
    if (!VLIBCProcFgets(buf, size, file.get())) {
        return -1;
    }
    if (char *suffix = std::strstr(buf, "-j")) {
        *suffix = '\0';
    }
    return 0;
}
