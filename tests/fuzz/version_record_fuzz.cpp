// The patch's and the installed system's version records from any VERSION text, against a
// model built from the key reader: which failure sets which error number, the record kept
// zero on an early failure, the conversions, and validity (build number not 0, version
// number above 99).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/fuzz/support/fuzz_check.h"
#include "tests/fuzz/support/fuzz_sandbox.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_file.h"

namespace {

// The patch reader is handed this directory and the system reader the root above etc.defaults,
// while the checks read the VERSION file inside each directly.
constexpr char kPatchDir[] = "/patch";
constexpr char kPatchFile[] = "/patch/VERSION";
constexpr char kSysRoot[] = "/sys1";
constexpr char kSysFile[] = "/sys1/etc.defaults/VERSION";

// The value of `key` as a reader limited to `limit` bytes sees it; nullopt when the read
// gives 0 or less.
std::optional<std::string> Key(const char *path, const char *key, int limit) {
    // The buffer is zero-filled to the reader's limit, and the text is taken back through c_str(),
    // so it ends at the first zero byte whatever the reader left after it.
    std::string buf(static_cast<size_t>(limit), '\0');
    if (VLIBCFileGetKeyValue(path, key, buf.data(), limit, 0) <= 0) {
        return std::nullopt;
    }
    return std::string(buf.c_str());
}

int32_t Int32(const std::string &text) {
    // Text without leading digits gives 0, and the long result is narrowed to 32 bits before it is
    // compared.
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// Shows that a reader that failed early left the record exactly as the caller zeroed it.
bool AllZero(const void *p, size_t n) {
    const auto *bytes = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

struct Common {
    std::string major, minor, phase, product, build;
    int32_t versionNumber;
};

// The keys both readers need from VERSION, in their order; nullopt at the first missing one.
std::optional<Common> ReadCommon(const char *path) {
    Common c;
    // Buffers of 5, 5 and 17 bytes; each read runs only when the one before succeeded, so the
    // first missing key ends the chain.
    const auto major = Key(path, "majorversion", 5);
    const auto minor = major ? Key(path, "minorversion", 5) : std::nullopt;
    const auto phase = minor ? Key(path, "buildphase", 17) : std::nullopt;
    if (!phase) {
        return std::nullopt;
    }
    // The return value is ignored: a missing productversion is no failure and leaves an empty
    // string.
    std::string product(33, '\0');
    VLIBCFileGetKeyValue(path, "productversion", product.data(), 33, 0);
    const auto build = Key(path, "buildnumber", 9);
    if (!build) {
        return std::nullopt;
    }
    const int32_t mj = Int32(*major);
    const int32_t mn = Int32(*minor);
    // Only the last two digits of the minor number count: major "7" and minor "123" give 7 * 100 +
    // 23 = 723.
    return Common{*major, *minor, *phase, product.c_str(), *build, mj * 100 + mn % 100};
}

void CheckPatch() {
    PatchVersionRecord rec{};
    // The error number starts at -5, a value no failure sets, so a valid record can be shown to
    // leave it untouched.
    int err = -5;
    const int got = GetPatchVersionInfo(kPatchDir, &rec, &err);
    const auto unique = Key(kPatchFile, "unique", 129);
    if (!unique) {
        FUZZ_CHECK(got == -1 && (err == 9 || err == 7) && AllZero(&rec, sizeof rec));
        return;
    }
    const auto common = ReadCommon(kPatchFile);
    std::optional<std::string> sizes[4];
    const char *sizeKeys[4] = {"extractsize", "packageextractsize", "indexdbextractsize",
                               "velahdpackimgextractsize"};
    // The four size keys are read only when all the common keys were found; a missing one fails
    // with error 7.
    bool haveSizes = common.has_value();
    for (int i = 0; i < 4 && haveSizes; ++i) {
        sizes[i] = Key(kPatchFile, sizeKeys[i], 128);
        haveSizes = sizes[i].has_value();
    }
    if (!haveSizes) {
        FUZZ_CHECK(got == -1 && err == 7 && AllZero(&rec, sizeof rec));
        return;
    }
    FUZZ_CHECK(std::strcmp(rec.unique, unique->c_str()) == 0);
    FUZZ_CHECK(std::strcmp(rec.productversion, common->product.c_str()) == 0);
    FUZZ_CHECK(rec.majorversion == Int32(common->major) &&
               rec.minorversion == Int32(common->minor));
    FUZZ_CHECK(rec.buildnumber == Int32(common->build));
    FUZZ_CHECK(rec.versionNumber == common->versionNumber);
    const int64_t *fields[4] = {&rec.extractsize, &rec.packageextractsize, &rec.indexdbextractsize,
                                &rec.velahdpackimgextractsize};
    for (int i = 0; i < 4; ++i) {
        // Sizes are compared with strtol's full long value, not narrowed like the other numbers.
        FUZZ_CHECK(*fields[i] == std::strtol(sizes[i]->c_str(), nullptr, 10));
    }
    // An invalid record is still filled in completely; only the result and error number differ.
    // Major 0 with minor 99 gives 99, invalid; major 1 with minor 0 gives 100, valid.
    const bool valid = rec.buildnumber != 0 && rec.versionNumber > 99;
    FUZZ_CHECK(got == (valid ? 0 : -1));
    FUZZ_CHECK(valid ? err == -5 : err == 7);
}

void CheckSystem() {
    VersionRecord rec{};
    int err = -5;
    const int got = GetSysVersionInfo(kSysRoot, &rec, &err);
    const auto common = ReadCommon(kSysFile);
    if (!common) {
        FUZZ_CHECK(got == -1 && err == 6 && AllZero(&rec, sizeof rec));
        return;
    }
    // Neither value comes from VERSION; the unique string matches the velainfo.conf written at
    // start-up.
    FUZZ_CHECK(std::strcmp(rec.unique, "vela_x86_64_hx920+") == 0 &&
               std::strcmp(rec.os_name, "KOS") == 0);
    FUZZ_CHECK(std::strcmp(rec.productversion, common->product.c_str()) == 0);
    FUZZ_CHECK(rec.majorversion == Int32(common->major) &&
               rec.minorversion == Int32(common->minor));
    FUZZ_CHECK(rec.buildnumber == Int32(common->build) &&
               rec.versionNumber == common->versionNumber);
    const bool valid = rec.buildnumber != 0 && rec.versionNumber > 99;
    FUZZ_CHECK(got == (valid ? 0 : -1));
    FUZZ_CHECK(valid ? err == -5 : err == 6);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // velainfo.conf is written once, since each run rewrites only the two VERSION files.
    fuzzsupport::EnterSandbox({{"patch", "sys1/etc.defaults"}, false});
    fuzzsupport::WriteFileOrDie("/sys1/etc.defaults/velainfo.conf",
                                "unique=\"vela_x86_64_hx920+\"\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Both files get the same bytes, zero bytes included, so one input exercises both readers.
    fuzzsupport::WriteFileOrDie(kPatchFile, data, size);
    fuzzsupport::WriteFileOrDie(kSysFile, data, size);
    CheckPatch();
    CheckSystem();
    return 0;
}
