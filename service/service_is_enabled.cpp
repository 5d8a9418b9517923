/*
 * A service counts as enabled when its run state is start or paused; disabled, and any failure to
 * read the state, give false.
 */
#include "service/service.h"
#include "service/service_internal.h"

bool ServiceIsEnabled(const char *szService) {
    SERVICE_CHECK_ARG(szService != nullptr, "((void *)0) != szService", false);
    int state = 0;
    if (ServiceCfgServiceRunkeyGet(szService, &state) != 0) {
        return false;
    }
    return state == SERVICE_RUN_STATE_START || state == SERVICE_RUN_STATE_PAUSED;
}
