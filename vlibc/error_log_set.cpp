/*
 * Appends text plus a newline to the file at path, creating it when absent; returns 0, or -1 with
 * an error recorded for null arguments, a failed open or a failed write.
 */
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "vlibc/vlibc_log.h"

namespace {
struct FileCloser {
    // Lets the unique_ptr close the stream on every return path.
    void operator()(FILE *f) const { std::fclose(f); }
};
}  // namespace

int VLIBCErrorLogSet(const char *path, const char *text) {
    if (!path || !text) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "a+e"));
    if (!file) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    if (std::fprintf(file.get(), "%s", text) < 0 || std::fputs("\n", file.get()) == EOF) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    // Durability is best effort here: the append itself already succeeded.
    std::fflush(file.get());
    fsync(fileno(file.get()));
    return 0;
}
