// The partition tool's report line against an independent reading (six or more words split
// at blanks; start and sectors decimal digits only, sectors at most INT64_MAX; the type
// hexadecimal digits only), and the values written back into a line parse the same.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "tests/fuzz/support/fuzz_check.h"

namespace {

// Reads a whole word as an unsigned number in base 10 or 16. It accepts only digits of that base,
// with no sign, prefix or blank, and rejects an empty word or a value above UINT64_MAX.
std::optional<uint64_t> Number(const std::string &word, unsigned base) {
    if (word.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : word) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // The overflow test comes before the multiply. In base 10 with digit 6, a value of
        // 1844674407370955161 exceeds (UINT64_MAX-6)/10 = 1844674407370955160 and is rejected,
        // since the result would be 18446744073709551616.
        if (value > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

struct Parsed {
    int64_t sectors;
    uint64_t start;
    uint64_t type;
};

// Words are split at space, tab, carriage return and line feed. Counting from one, word two is the
// start, word four the sectors and word five the type; the other words need only exist.
std::optional<Parsed> Expected(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    if (words.size() < 6) {
        return std::nullopt;
    }
    const auto start = Number(words[1], 10);
    const auto sectors = Number(words[3], 10);
    const auto type = Number(words[4], 16);
    if (!start || !sectors || !type || *sectors > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return Parsed{static_cast<int64_t>(*sectors), *start, *type};
}

std::optional<Parsed> Parse(std::string line) {
    // Both outputs start at 77 so a refused line can be checked to leave them unchanged and to
    // return exactly -1.
    uint64_t start = 77;
    uint64_t type = 77;
    const int64_t sectors = VELADiskPartitionLineParse(line.data(), &start, &type);
    if (sectors < 0) {
        FUZZ_CHECK(sectors == -1 && start == 77 && type == 77);
        return std::nullopt;
    }
    return Parsed{sectors, start, type};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The tool's line comes through a 256-byte buffer as a C string.
    std::string line(reinterpret_cast<const char *>(data), size < 255 ? size : 255);
    line = line.c_str();
    const auto got = Parse(line);
    const auto want = Expected(line);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (!got) {
        return 0;
    }
    FUZZ_CHECK(got->sectors == want->sectors && got->start == want->start &&
               got->type == want->type);
    // Writes the parsed values back in the report layout: start as word two, sectors as word four
    // and type in hexadecimal as word five. The same values must then parse out again.
    char again[160];
    std::snprintf(again, sizeof again, "/dev/sda1 %" PRIu64 " 1 %" PRId64 " %" PRIx64 " Linux\n",
                  got->start, got->sectors, got->type);
    const auto back = Parse(again);
    FUZZ_CHECK(back && back->sectors == got->sectors && back->start == got->start &&
               back->type == got->type);
    return 0;
}
