// Volume mount point classification against an independent reading of its rules: the first
// matching prefix of "/volumeX", "/volumeUSB", "/volumeSATA", "/volumeGluster", "/volume";
// for "/volumeX" and "/volume" only digits up to the end or the first "/"; the number is the
// leading digits after the prefix (0 when none).
#include <cstdint>
#include <string>
#include <string_view>

#include "volume/volume.h"

namespace {

struct Want {
    int result;
    VolumePathInfo info;
};

Want Expected(std::string_view path) {
    constexpr struct {
        std::string_view prefix;
        int32_t type;
        bool digitsOnly;
    } kRules[] = {{"/volumeX", 2, true},
                  {"/volumeUSB", 4, false},
                  {"/volumeSATA", 8, false},
                  {"/volumeGluster", 64, false},
                  {"/volume", 1, true}};
    for (const auto &rule : kRules) {
        if (path.substr(0, rule.prefix.size()) != rule.prefix) {
            continue;
        }
        std::string_view rest = path.substr(rule.prefix.size());
        if (rule.digitsOnly) {
            for (char c : rest) {
                if (c == '/') {
                    break;
                }
                if (c < '0' || c > '9') {
                    return {0, {-7, -7}};
                }
            }
        }
        int64_t number = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') {
                break;
            }
            number = number * 10 + (c - '0');
            if (number > INT32_MAX) {
                return {0, {-7, -7}};  // no volume carries such a number
            }
        }
        return {1, {static_cast<int32_t>(number), rule.type}};
    }
    return {0, {-7, -7}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path(reinterpret_cast<const char *>(data), size);
    const std::string text(path.c_str());  // the routine sees a C string
    VolumePathInfo info{-7, -7};
    const int got = VolumePathParse(text.c_str(), &info);
    const Want want = Expected(text);
    if (got != want.result || info.number != want.info.number || info.type != want.info.type) {
        __builtin_trap();
    }
    return 0;
}
