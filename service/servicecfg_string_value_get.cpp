/*
 * Copies one string value from a service's merged configuration into a caller's buffer, cut to
 * cbBuf-1 bytes plus a zero. Returns 1 when the key is found, 0 with an empty buffer when the key
 * is absent, and -1 on bad arguments or a non-string value.
 */
#include <algorithm>
#include <cstring>

#include "service/service.h"
#include "service/service_internal.h"

int ServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf) {
    SERVICE_CHECK_ARG(szServ != nullptr, "((void *)0) != szServ", -1);
    SERVICE_CHECK_ARG(szKey != nullptr, "((void *)0) != szKey", -1);
    SERVICE_CHECK_ARG(szBuf != nullptr, "((void *)0) != szBuf", -1);
    SERVICE_CHECK_ARG(0 < cbBuf, "0 < cbBuf", -1);
    service::UniqueJson root(ServiceCfgRootObjectGet(szServ));
    if (!root) {
        return -1;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root.get(), szKey, &value)) {
        szBuf[0] = '\0';
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_CONTENT);
        return -1;
    }
    const char *text = json_object_get_string(value);
    // For example, text "auto" with cbBuf 3 keeps 2 bytes and leaves "au".
    const size_t keep = std::min(std::strlen(text), static_cast<size_t>(cbBuf - 1));
    std::memcpy(szBuf, text, keep);
    szBuf[keep] = '\0';
    return 1;
}
