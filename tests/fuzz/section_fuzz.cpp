// Section headers of configuration files: the listed names against an independent reading
// of the header rule ("[" first, "]" as the last non-blank byte; the name is what lies
// between the first "[" and the last "]" of the trimmed line; a header of more than 1023
// bytes ends the listing with -1), and the header test line by line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/support/fuzz_check.h"
#include "tests/fuzz/support/fuzz_sandbox.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"

namespace {

constexpr char kFile[] = "/conf/lun.conf";

bool IsHeader(std::string_view line) {
    if (line.empty() || line[0] != '[') {
        return false;
    }
    for (size_t i = line.size() - 1; i >= 1; --i) {
        const char c = line[i];
        if (c == ']') {
            return true;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') {
            return false;
        }
    }
    return false;
}

// Lines with their line feed; the last one may lack it.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const size_t len = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return lines;
}

struct Want {
    int result;
    std::vector<std::string> names;
};

Want Expected(std::string_view text) {
    Want want{0, {}};
    for (std::string_view line : Lines(text)) {
        if (!IsHeader(line)) {
            continue;
        }
        if (line.size() > 1023) {
            want.result = -1;
            return want;
        }
        std::string_view body = line;
        const size_t first = body.find_first_not_of(" \t\r\n");
        const size_t last = body.find_last_not_of(" \t\r\n");
        body = body.substr(first, last - first + 1);
        const size_t close = body.rfind(']');
        if (close == std::string_view::npos || close == 0) {
            continue;
        }
        want.names.emplace_back(body.substr(1, close - 1));
    }
    want.result = static_cast<int>(want.names.size());
    return want;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::EnterSandbox({{"conf"}, false});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    fuzzsupport::WriteFileOrDie(kFile, text);
    for (std::string_view line : Lines(text)) {
        const std::string copy(line);
        FUZZ_CHECK(VLIBCFileLineIsSection(copy.c_str(), static_cast<int>(copy.size())) ==
                   (IsHeader(line) ? 1 : 0));
    }
    vlibc::ListHolder list;
    FUZZ_CHECK(list);
    const int got = VLIBCFileEnumSection(kFile, list.addr());
    // Zero bytes inside lines are outside the format: only the bounds are checked then.
    if (text.find('\0') != std::string::npos) {
        FUZZ_CHECK(got >= -1 && got <= static_cast<int>(Lines(text).size()));
        return 0;
    }
    const Want want = Expected(text);
    FUZZ_CHECK(got == want.result);
    const size_t listed =
        want.result < 0 ? static_cast<size_t>(list.get()->count) : want.names.size();
    FUZZ_CHECK(static_cast<size_t>(list.get()->count) == listed);
    for (size_t i = 0; i < listed && i < want.names.size(); ++i) {
        FUZZ_CHECK(want.names[i] == VLIBCListGet(list.get(), static_cast<int>(i)));
    }
    return 0;
}
