#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "disk/disk.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_proc.h"

namespace {

struct PcloseStream {
    // The child's status is of no interest: the report line decides.
    void operator()(FILE *stream) const { VLIBCProcPclose(stream); }
};
using ToolStream = std::unique_ptr<FILE, PcloseStream>;

// The whole word must be a number in `base`.
bool ParseWord(const char *word, int base, uint64_t &value) {
    const std::string_view text(word);
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

int64_t VELADiskPartitionInfoGet(int partNo, const char *disk, uint64_t *start, uint64_t *type) {
    if (partNo < 1 || !disk || !start || !type) {
        return -1;
    }
    std::string_view name(disk);
    if (name.starts_with("/dev/")) {
        name.remove_prefix(5);
    }
    const std::string part_arg = "-N" + std::to_string(partNo);
    const std::string dev_arg = "/dev/" + std::string(name);
    ToolStream tool(VLIBCProcPopen(VELA_SFDISK_PATH, "r", "-l", "-uS", part_arg.c_str(),
                                   dev_arg.c_str(), static_cast<const char *>(nullptr)));
    if (!tool) {
        return -1;
    }
    char line[256] = {};
    if (!VLIBCProcFgets(line, sizeof line, tool.get())) {
        return -1;
    }

    // device, start, end, sectors, type id, then the type's name.
    const char *words[6] = {};
    int found = 0;
    char *cursor = line;
    while (found < 6) {
        char *word = VLIBCStrSep(&cursor, " \t\r\n");
        if (!word) {
            break;
        }
        words[found++] = word;
    }
    if (found < 6) {
        return -1;
    }
    uint64_t first = 0;
    uint64_t sectors = 0;
    uint64_t id = 0;
    if (!ParseWord(words[1], 10, first) || !ParseWord(words[3], 10, sectors) ||
        !ParseWord(words[4], 16, id) ||
        sectors > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return -1;
    }
    *start = first;
    *type = id;
    return static_cast<int64_t>(sectors);
}
