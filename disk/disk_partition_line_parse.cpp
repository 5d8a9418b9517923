/*
 * Splits one partition report line into words and turns the start, sector count and type id into
 * numbers, leaving the caller's outputs untouched unless the whole line parses.
 */
#include <charconv>
#include <limits>
#include <string_view>

#include "disk/disk.h"
#include "vlibc/vlibc_file.h"

namespace {

// The whole word must be a number in `base`.
bool ParseWord(const char *word, int base, uint64_t &value) {
    const std::string_view text(word);
    // Unsigned from_chars takes no sign and no "0x" prefix, and a word with anything after its
    // digits fails the end check.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

int64_t VELADiskPartitionLineParse(char *line, uint64_t *start, uint64_t *type) {
    if (!line || !start || !type) {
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
    // For "/dev/sda1 2048 1050623 1048576 83 Linux" this gives start 2048, 1048576 sectors and
    // type 0x83; sectors above the int64_t maximum are refused so that -1 stays the only negative
    // result.
    if (!ParseWord(words[1], 10, first) || !ParseWord(words[3], 10, sectors) ||
        !ParseWord(words[4], 16, id) ||
        sectors > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return -1;
    }
    *start = first;
    *type = id;
    return static_cast<int64_t>(sectors);
}
