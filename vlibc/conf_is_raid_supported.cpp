#include "vlibc/vlibc_conf.h"

int VLIBCConfIsRaidSupported() {
    // Read once per process; concurrent first callers wait for the one answer.
    static const int answer = VLIBCConfKeyIsYes("supportraid");
    return answer;
}
