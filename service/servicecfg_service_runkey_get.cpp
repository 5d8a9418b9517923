/*
 * Turns a service's auto_start and pause string settings, compared case-insensitively, into a run
 * state. auto_start "yes" gives start, or paused when pause is also "yes"; "no" gives disabled;
 * "pause" gives paused.
 */
#include <strings.h>

#include "service/service.h"
#include "service/service_internal.h"

int ServiceCfgServiceRunkeyGet(const char *szService, int *pState) {
    SERVICE_CHECK_ARG(szService != nullptr, "((void *)0) != szService", -1);
    SERVICE_CHECK_ARG(pState != nullptr, "((void *)0) != pState", -1);
    // Six bytes each: only the first five characters of a value take part.
    char auto_start[6] = {};
    char pause[6] = {};
    // A missing auto_start (result 0) is an error. A missing pause reads as an empty string and so
    // means not paused.
    if (ServiceCfgStringValueGet(szService, "auto_start", auto_start, sizeof auto_start) < 1) {
        return -1;
    }
    if (ServiceCfgStringValueGet(szService, "pause", pause, sizeof pause) < 0) {
        return -1;
    }
    if (::strcasecmp(auto_start, "yes") == 0) {
        *pState =
            ::strcasecmp(pause, "yes") == 0 ? SERVICE_RUN_STATE_PAUSED : SERVICE_RUN_STATE_START;
    } else if (::strcasecmp(auto_start, "no") == 0) {
        *pState = SERVICE_RUN_STATE_DISABLED;
    } else if (::strcasecmp(auto_start, "pause") == 0) {
        *pState = SERVICE_RUN_STATE_PAUSED;
    } else {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_CONTENT);
        return -1;
    }
    return 0;
}
