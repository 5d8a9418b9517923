#include "vlibc/vlibc_file.h"

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

int VLIBCFileLineIsSection(const char *line, int length) {
    if (!line || line[0] != '[') {
        return 0;
    }
    // The last non-blank byte decides; the opening bracket itself cannot close.
    for (int i = length - 1; i >= 1; --i) {
        if (line[i] == ']') {
            return 1;
        }
        if (!IsBlank(line[i])) {
            return 0;
        }
    }
    return 0;
}
