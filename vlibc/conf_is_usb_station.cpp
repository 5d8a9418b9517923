#include "vlibc/vlibc_conf.h"

int VLIBCConfIsUsbStation() {
    // Read once per process; concurrent first callers wait for the one answer.
    static const int answer = VLIBCConfKeyIsYes("usbstation");
    return answer;
}
