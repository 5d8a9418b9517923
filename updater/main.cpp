#include "vlibc/vlibc_log.h"

int main() {
    VLOG_ERR("updater: no job is built into this program yet");
    return 1;
}
