#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr int kHeaderBufSize = 1024;

// getline's buffer, which getline itself may move.
struct LineBuffer {
    char *data = nullptr;
    size_t size = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(data); }
};

}  // namespace

int VLIBCFileEnumSection(const char *path, VLIBCStrList **list) {
    if (!list || !*list || !path) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFile file(std::fopen(path, "re"));
    if (!file) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    LineBuffer line;
    ssize_t length;
    while ((length = getline(&line.data, &line.size, file.get())) > 0) {
        // Such a line cannot be judged through an int length; the file is not sane.
        if (length > INT_MAX) {
            return -1;
        }
        if (!VLIBCFileLineIsSection(line.data, static_cast<int>(length))) {
            continue;
        }
        if (length >= kHeaderBufSize) {
            return -1;
        }
        char header[kHeaderBufSize] = {};
        std::memcpy(header, line.data, static_cast<size_t>(length));
        VLIBCStrTrimSpace(header, nullptr);
        char *open = std::strchr(header, '[');
        char *close = std::strrchr(header, ']');
        if (!open || !close || close < open) {
            continue;
        }
        *close = '\0';
        if (VLIBCListAppend(list, open + 1) < 0) {
            return -1;
        }
    }
    return (*list)->count;
}
