// Logging and error-recording shorthands. Every diagnostic goes to syslog; the format
// string literal is checked by the compiler through syslog's printf attribute.
#pragma once

#include <syslog.h>

#include "vlibc/vlibc_error.h"

// Records `code` with this unit's file name and the current line.
#define VLIBC_ERROR_SET(code) VLIBCErrorSet((code), __FILE_NAME__, __LINE__)

// "[0x%04X %s:%d]" filled from the error record at the time of logging.
#define VLIBC_ERR_FMT "[0x%04X %s:%d]"
#define VLIBC_ERR_ARGS \
    static_cast<unsigned>(VLIBCErrorCode()), VLIBCErrorFileName(), VLIBCErrorLine()

// "%s:%d " shape: this unit's file name and line.
#define VLOG(prio, fmt, ...) \
    ::syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR(fmt, ...) VLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

// "%s(%d): " shape: the function's name and line.
#define VLOG_FN(prio, fmt, ...) \
    ::syslog((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The record's file name, or "" before the thread's first failure.
inline const char *VLIBCErrorFileName() {
    const char *file = VLIBCErrorFile();
    return file ? file : "";
}
