// The update log, and the closing lines of an update run in both logs and the progress record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "updater/report/report.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

void UPDTUpdateLogAppendAt(const char *path, const char *msg, std::time_t now) {
    if (!msg) {
        return;
    }
    char stamp[64] = {};
    std::tm local{};
    if (::localtime_r(&now, &local)) {
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    const size_t size = std::strlen(msg) + 24;
    vlibc::UniqueMalloc<char> line(static_cast<char *>(std::calloc(size, 1)));
    if (!line) {
        return;
    }
    std::snprintf(line.get(), size, "%s\t%s", stamp, msg);
    // A lost entry must not stop the update; the error record tells why if anyone asks.
    VLIBCErrorLogSet(path, line.get());
}

void UPDTUpdateLogAppend(const char *msg) {
    UPDTUpdateLogAppendAt(UPDT_UPDATE_LOG, msg, std::time(nullptr));
}

void UPDTReportSuccess(char letter) {
    UPDTProgressSet(letter, 0);
    VLOG_ERR("Congratulations!! The update has been completed!!");
    UPDTUpdateLogAppend("Congratulations!! The update has been completed!!");
}

void UPDTReportFailure(char letter, int result) {
    char text[128];
    std::snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", result);
    VLOG_ERR("%s", text);
    UPDTUpdateLogAppend(text);
    UPDTProgressSet(letter, -result);
}
