// Key-value files: reading a key (sizes, exact-fit buffers, the yes/no check) from any file
// content, and setting a key, after which the key reads back as written and every other
// key reads as before.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "tests/fuzz/support/fuzz_check.h"
#include "tests/fuzz/support/fuzz_sandbox.h"
#include "vlibc/vlibc_file.h"

namespace {

constexpr char kFile[] = "/kv/file";

struct Read {
    int result;
    std::string value;
};

Read Get(const std::string &key) {
    const int need = VLIBCFileGetKeyValue(kFile, key.c_str(), nullptr, 0, 0);
    FUZZ_CHECK(need >= -1);
    if (need <= 0) {
        return {need, ""};
    }
    std::vector<char> buf(static_cast<size_t>(need), '\x7f');
    FUZZ_CHECK(VLIBCFileGetKeyValue(kFile, key.c_str(), buf.data(), need, 0) == need);
    FUZZ_CHECK(buf[static_cast<size_t>(need) - 1] == '\0');
    const std::string value(buf.data());
    FUZZ_CHECK(value.size() + 1 == static_cast<size_t>(need));
    if (need > 1) {  // one byte short: refused, buffer untouched
        std::vector<char> small(static_cast<size_t>(need) - 1, '\x7f');
        FUZZ_CHECK(VLIBCFileGetKeyValue(kFile, key.c_str(), small.data(), need - 1, 0) == -1);
        for (char c : small) {
            FUZZ_CHECK(c == '\x7f');
        }
    }
    return {need, value};
}

bool Trimmed(const std::string &text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    VLIBCStrTrimSpace(copy.data(), nullptr);
    return text == copy.data();
}

// A key that a line can assign: no "=", no line break, no comment sign first, and the
// same after trimming.
bool SettableKey(const std::string &key) {
    return !key.empty() && key.find_first_of("=\n\r") == std::string::npos && key[0] != '#' &&
           key[0] != ';' && Trimmed(key);
}

std::string CString(const std::string &raw) {
    return std::string(raw.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::EnterSandbox({{"kv"}, false});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string key = CString(in.ConsumeRandomLengthString(40));
    const std::string value = CString(in.ConsumeRandomLengthString(100));
    const std::string other = CString(in.ConsumeRandomLengthString(40));
    const bool quoted = in.ConsumeBool();
    const std::string content = in.ConsumeRemainingBytesAsString();
    fuzzsupport::WriteFileOrDie(kFile, content);

    const Read before = Get(key);
    const int check = VLIBCFileCheckKeyValue(kFile, key.c_str(), before.value.c_str(), 7);
    if (before.result == 0) {
        FUZZ_CHECK(check == 7);
    } else if (before.value.size() < 511) {
        FUZZ_CHECK(check == 1);
    }
    const Read otherBefore = Get(other);

    // Zero bytes inside lines are outside the format; only the reads are checked then.
    if (content.find('\0') != std::string::npos || !SettableKey(key) ||
        value.find_first_of("\n\r") != std::string::npos || (!quoted && !Trimmed(value))) {
        return 0;
    }
    const char *format = quoted ? "%s=\"%s\"\n" : nullptr;
    FUZZ_CHECK(VLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), format) == 1);
    const Read after = Get(key);
    FUZZ_CHECK(after.result == static_cast<int>(value.size()) + 1 || (value.empty() && !quoted));
    FUZZ_CHECK(after.value == value);
    if (other != key) {
        const Read otherAfter = Get(other);
        FUZZ_CHECK(otherAfter.result == otherBefore.result);
        FUZZ_CHECK(otherAfter.value == otherBefore.value);
    }
    return 0;
}
