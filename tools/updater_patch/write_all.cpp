/*
 * Writes a whole buffer to a descriptor, repeating partial writes and retrying on EINTR; any other
 * error or a zero-byte write gives false.
 */
#include <cerrno>

#include <unistd.h>

#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace vela::patchtool
