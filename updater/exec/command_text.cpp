// A helper command as one line for the log.
#include <new>

#include "updater/exec/exec.h"

std::string UPDTCommandText(const char *path, const std::vector<std::string> &args) noexcept {
    std::string text;
    try {
        text = path ? path : "";
        for (const std::string &arg : args) {
            text += ' ';
            text += arg;
        }
    } catch (const std::bad_alloc &) {
        text.clear();
    }
    return text;
}
