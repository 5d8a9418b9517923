/*
 * Tests GetSysVersionInfo, which reads velainfo.conf and VERSION under a root into a
 * VersionRecord, and GetPatchVersionInfo, which reads the VERSION file of a patch directory into a
 * PatchVersionRecord. Each case writes the files, calls the reader with an err sentinel and
 * compares a one-line Describe of the whole record, so any differing field is shown. The tables
 * cover optional keys with defaults, values too long to keep, the derived versionNumber, and which
 * failures still fill the record and which leave it zero. System cases run once for "/" and once
 * for "/tmpRoot" inside a private root.
 */
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/private_root.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/updater/test_files.h"
#include "updater/version_record.h"

namespace {

using updater_test::WriteFile;

// Sentinel for err: every successful case expects it back, so the readers write err only on
// failure.
constexpr int kUntouched = -12345;

// Turning each record into one line lets a mismatch print every field of both sides at once.
std::string Describe(const VersionRecord &r) {
    std::ostringstream out;
    out << "major=" << r.majorversion << " minor=" << r.minorversion << " vn=" << r.versionNumber
        << " build=" << r.buildnumber << " phase=" << r.buildphase << " product=["
        << r.productversion << "] unique=[" << r.unique << "] os=[" << r.os_name << "]";
    return out.str();
}

std::string Describe(const PatchVersionRecord &r) {
    std::ostringstream out;
    out << "unique=[" << r.unique << "] product=[" << r.productversion
        << "] major=" << r.majorversion << " minor=" << r.minorversion << " phase=" << r.buildphase
        << " build=" << r.buildnumber << " vn=" << r.versionNumber << " sizes=" << r.extractsize
        << "/" << r.packageextractsize << "/" << r.indexdbextractsize << "/"
        << r.velahdpackimgextractsize;
    return out.str();
}

// ---------------------------------------------------------------------------------------
// Installed system

constexpr const char *kPlatform = "unique=\"vela_x86_64_ds\"\nos_name=\"VOS\"\n";
// Together with kPlatform this is the full installed system that kFull describes.
constexpr const char *kVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"7321\"\n";

struct SysCase {
    std::string name;
    std::optional<std::string> platform;  // none: no velainfo.conf
    std::optional<std::string> version;   // none: no VERSION
    // The reader's return value.
    int ret;
    // The code the reader writes to err, or kUntouched when ret is 0.
    int err;
    VersionRecord want;  // all zero when the reader must leave the record alone
};

// versionNumber is major × 100 + minor: 6 × 100 + 2 = 602.
const VersionRecord kFull = {.majorversion = 6,
                             .minorversion = 2,
                             .versionNumber = 602,
                             .buildnumber = 7321,
                             .buildphase = 3,
                             .productversion = "6.2",
                             .unique = "vela_x86_64_ds",
                             .os_name = "VOS"};

// r is taken by value, so kFull itself stays unchanged.
VersionRecord With(VersionRecord r, void (*edit)(VersionRecord &)) {
    edit(r);
    return r;
}

// A buildphase of GM gives 0 and " 12abc" gives 12, so the phase is read as a leading number, but
// an empty phase fails. Build number 0 or non-numeric also fills the record yet returns -1.
// Failures in velainfo.conf, which is read first, leave the record zero and report a different
// code from VERSION failures.
const std::vector<SysCase> kSysCases = {
    {"Full", kPlatform, kVersion, 0, kUntouched, kFull},
    {"OptionalKeysAbsent",
     "unique=\"vela\"\n",
     "majorversion=6\nminorversion=2\nbuildphase=GM\nbuildnumber=7321\n",
     0,
     kUntouched,
     {.majorversion = 6,
      .minorversion = 2,
      .versionNumber = 602,
      .buildnumber = 7321,
      .buildphase = 0,
      .productversion = "",
      .unique = "vela",
      .os_name = "KOS"}},
    {"OsNameOfEightKept", "unique=u\nos_name=ABCDEFGH\n", kVersion, 0, kUntouched,
     With(kFull,
          [](VersionRecord &r) {
              // unique and os_name are char arrays, so snprintf writes them within their sizes.
              std::snprintf(r.unique, sizeof r.unique, "u");
              // Eight characters are the longest os_name that is kept.
              std::snprintf(r.os_name, sizeof r.os_name, "ABCDEFGH");
          })},
    {"OsNameTooLongFallsBack", "unique=u\nos_name=ABCDEFGHI\n", kVersion, 0, kUntouched,
     With(kFull,
          [](VersionRecord &r) {
              std::snprintf(r.unique, sizeof r.unique, "u");
              // Nine characters do not fail the read: os_name falls back to the same default the
              // OptionalKeysAbsent case gets.
              std::snprintf(r.os_name, sizeof r.os_name, "KOS");
          })},
    {"ProductVersionTooLongIsEmpty", kPlatform,
     "majorversion=6\nminorversion=2\nbuildphase=3\n"
     "productversion=123456789012345678901234567890123\nbuildnumber=7321\n",
     0, kUntouched, With(kFull, [](VersionRecord &r) { r.productversion[0] = '\0'; })},
    {"MinorAbove99KeepsRemainder", kPlatform,
     "majorversion=6\nminorversion=125\nbuildphase=3\nproductversion=6.2\nbuildnumber=7321\n", 0,
     kUntouched,
     With(kFull,
          [](VersionRecord &r) {
              r.minorversion = 125;
              // Minor is not capped at 99: 6 × 100 + 125 = 625.
              r.versionNumber = 625;
          })},
    {"NegativeMinorKeepsSign", kPlatform,
     "majorversion=6\nminorversion=-5\nbuildphase=3\nproductversion=6.2\nbuildnumber=7321\n", 0,
     kUntouched,
     With(kFull,
          [](VersionRecord &r) {
              r.minorversion = -5;
              // The sign carries into the sum: 6 × 100 − 5 = 595.
              r.versionNumber = 595;
          })},
    {"PhaseLeadingBlanksAndDigits", kPlatform,
     "majorversion=6\nminorversion=2\nbuildphase=\" 12abc\"\nproductversion=6.2\n"
     "buildnumber=7321\n",
     0, kUntouched, With(kFull, [](VersionRecord &r) { r.buildphase = 12; })},
    {"BuildZeroInvalidButFilled", kPlatform,
     "majorversion=6\nminorversion=2\nbuildphase=3\nproductversion=6.2\nbuildnumber=0\n", -1, 6,
     With(kFull, [](VersionRecord &r) { r.buildnumber = 0; })},
    {"VersionNumber99InvalidButFilled", kPlatform,
     "majorversion=0\nminorversion=99\nbuildphase=3\nproductversion=6.2\nbuildnumber=7321\n", -1, 6,
     With(kFull,
          [](VersionRecord &r) {
              r.majorversion = 0;
              r.minorversion = 99;
              // 0 × 100 + 99 = 99; this versionNumber makes the read fail although every field is
              // filled, while 602 passes.
              r.versionNumber = 99;
          })},
    {"NonNumericBuildInvalid", kPlatform,
     "majorversion=6\nminorversion=2\nbuildphase=3\nproductversion=6.2\nbuildnumber=abc\n", -1, 6,
     With(kFull, [](VersionRecord &r) { r.buildnumber = 0; })},
    {"NoUniqueBeforeVersionIsOpened", "os_name=VOS\n", std::nullopt, -1, 8, {}},
    {"NoPlatformFile", std::nullopt, kVersion, -1, 8, {}},
    {"UniqueTooLong", "unique=" + std::string(129, 'u') + "\n", kVersion, -1, 8, {}},
    {"NoVersionFile", kPlatform, std::nullopt, -1, 6, {}},
    {"NoMajor", kPlatform, "minorversion=2\nbuildphase=3\nbuildnumber=7321\n", -1, 6, {}},
    {"MajorTooLong",
     kPlatform,
     "majorversion=12345\nminorversion=2\nbuildphase=3\nbuildnumber=7321\n",
     -1,
     6,
     {}},
    {"NoMinor", kPlatform, "majorversion=6\nbuildphase=3\nbuildnumber=7321\n", -1, 6, {}},
    {"NoPhase", kPlatform, "majorversion=6\nminorversion=2\nbuildnumber=7321\n", -1, 6, {}},
    {"EmptyPhase",
     kPlatform,
     "majorversion=6\nminorversion=2\nbuildphase=\nbuildnumber=7321\n",
     -1,
     6,
     {}},
    {"NoBuild", kPlatform, "majorversion=6\nminorversion=2\nbuildphase=3\n", -1, 6, {}},
    {"BuildTooLong",
     kPlatform,
     "majorversion=6\nminorversion=2\nbuildphase=3\nbuildnumber=123456789\n",
     -1,
     6,
     {}},
};

class SysVersion : public ::testing::TestWithParam<SysCase> {};

// Each case runs once for the running system "/" and once for "/tmpRoot", with the same private
// root layout.
TEST_P(SysVersion, ReadsUnderEachRoot) {
    const SysCase &c = GetParam();
    for (const char *root : {"/", "/tmpRoot"}) {
        SCOPED_TRACE(root);
        EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc.defaults", "tmpRoot/etc.defaults"}, [&] {
            // "/" becomes an empty prefix so the files land at /etc.defaults and not
            // //etc.defaults.
            const std::string base = std::string(root == std::string("/") ? "" : root);
            if (c.platform) {
                WriteFile(base + "/etc.defaults/velainfo.conf", *c.platform);
            }
            if (c.version) {
                WriteFile(base + "/etc.defaults/VERSION", *c.version);
            }
            // Zeroed so the cases that must leave the record alone compare against an empty
            // record.
            VersionRecord record{};
            int err = kUntouched;
            EXPECT_EQ(GetSysVersionInfo(root, &record, &err), c.ret);
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(Describe(record), Describe(c.want));
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SysVersion, ::testing::ValuesIn(kSysCases),
                         [](const auto &p) { return p.param.name; });

TEST(SysVersionArgs, MissingArgumentsLeaveErrorAlone) {
    VersionRecord record{};
    int err = kUntouched;
    // A null root, record or err pointer each return -1, and err keeps its sentinel.
    EXPECT_EQ(GetSysVersionInfo(nullptr, &record, &err), -1);
    EXPECT_EQ(GetSysVersionInfo("/", nullptr, &err), -1);
    EXPECT_EQ(GetSysVersionInfo("/", &record, nullptr), -1);
    EXPECT_EQ(err, kUntouched);
}

TEST(SysVersionRoot, OtherRootIsNotReadForRunningSystem) {
    // Only /tmpRoot holds a system: the running system ("/") must fail, /tmpRoot pass.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc.defaults", "tmpRoot/etc.defaults"}, [] {
        WriteFile("/tmpRoot/etc.defaults/velainfo.conf", kPlatform);
        WriteFile("/tmpRoot/etc.defaults/VERSION", kVersion);
        VersionRecord record{};
        int err = 0;
        // The running system's own files are missing, so "/" fails as in the NoPlatformFile case
        // and does not look under /tmpRoot.
        EXPECT_EQ(GetSysVersionInfo("/", &record, &err), -1);
        EXPECT_EQ(err, 8);
        // Reset so the second read's result is not mixed with leftovers of the first.
        record = {};
        EXPECT_EQ(GetSysVersionInfo("/tmpRoot", &record, &err), 0);
        EXPECT_EQ(record.buildnumber, 7321);
    }));
}

// ---------------------------------------------------------------------------------------
// Patch

constexpr const char *kPatchVersion =
    "unique=\"vela_x86_64_ds\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"7400\"\nextractsize=\"5000000000\"\n"
    "packageextractsize=\"2048\"\nindexdbextractsize=\"300\"\nvelahdpackimgextractsize=\"40\"\n";

// extractsize is above 2^32, so this checks that the sizes are read at 64-bit width.
const PatchVersionRecord kPatchFull = {.unique = "vela_x86_64_ds",
                                       .productversion = "6.2",
                                       .majorversion = 6,
                                       .minorversion = 2,
                                       .buildphase = 1,
                                       .buildnumber = 7400,
                                       .versionNumber = 602,
                                       .extractsize = 5000000000LL,
                                       .packageextractsize = 2048,
                                       .indexdbextractsize = 300,
                                       .velahdpackimgextractsize = 40};

// The full patch file with the lines of some keys replaced (dropped for an empty line).
std::string PatchWith(std::initializer_list<std::pair<std::string, std::string>> edits) {
    std::istringstream in(kPatchVersion);
    std::string out;
    std::string current;
    while (std::getline(in, current)) {
        std::string replacement = current;
        for (const auto &[key, line] : edits) {
            // Matching "key=" at position 0 keeps "extractsize" from hitting the
            // "packageextractsize=" line; when several edits match one line, the last one wins.
            if (current.rfind(key + "=", 0) == 0) {
                replacement = line;
            }
        }
        // An empty replacement drops the line, which is how the No_ cases remove a key.
        if (!replacement.empty()) {
            out += replacement + "\n";
        }
    }
    return out;
}

std::string PatchWith(const std::string &key, const std::string &line) {
    return PatchWith({{key, line}});
}

// Starts from kPatchFull so each case states only the fields it changes.
PatchVersionRecord PatchEdit(void (*edit)(PatchVersionRecord &)) {
    PatchVersionRecord r = kPatchFull;
    edit(r);
    return r;
}

struct PatchCase {
    std::string name;
    std::string version;
    int ret;
    int err;
    PatchVersionRecord want;
};

// Built in a function because the missing-key cases are added in a loop.
std::vector<PatchCase> PatchCases() {
    // A productversion that is absent or 33 characters long becomes empty and a non-numeric size
    // becomes 0, both still returning 0.
    std::vector<PatchCase> cases = {
        {"Full", kPatchVersion, 0, kUntouched, kPatchFull},
        {"ProductAbsent", PatchWith("productversion", ""), 0, kUntouched,
         PatchEdit([](PatchVersionRecord &r) { r.productversion[0] = '\0'; })},
        {"ProductTooLong", PatchWith("productversion", "productversion=" + std::string(33, 'p')), 0,
         kUntouched, PatchEdit([](PatchVersionRecord &r) { r.productversion[0] = '\0'; })},
        {"SizeNotANumber", PatchWith("indexdbextractsize", "indexdbextractsize=abc"), 0, kUntouched,
         PatchEdit([](PatchVersionRecord &r) { r.indexdbextractsize = 0; })},
        {"GmPhase", PatchWith("buildphase", "buildphase=GM"), 0, kUntouched,
         PatchEdit([](PatchVersionRecord &r) { r.buildphase = 0; })},
        {"MinorAbove99", PatchWith("minorversion", "minorversion=125"), 0, kUntouched,
         PatchEdit([](PatchVersionRecord &r) {
             r.minorversion = 125;
             r.versionNumber = 625;
         })},
        {"BuildZeroInvalidButFilled", PatchWith("buildnumber", "buildnumber=0"), -1, 7,
         PatchEdit([](PatchVersionRecord &r) { r.buildnumber = 0; })},
        {"VersionNumber99InvalidButFilled",
         PatchWith({{"majorversion", "majorversion=0"}, {"minorversion", "minorversion=99"}}), -1,
         7, PatchEdit([](PatchVersionRecord &r) {
             r.majorversion = 0;
             r.minorversion = 99;
             r.versionNumber = 99;
         })},
        {"NoUnique", PatchWith("unique", ""), -1, 9, {}},
        {"UniqueTooLong", PatchWith("unique", "unique=" + std::string(129, 'u')), -1, 9, {}},
        {"Empty", "", -1, 7, {}},
    };
    // Dropping any one required key must fail with the same code as an empty file; productversion
    // is not listed because it is optional.
    for (const char *key :
         {"majorversion", "minorversion", "buildphase", "buildnumber", "extractsize",
          "packageextractsize", "indexdbextractsize", "velahdpackimgextractsize"}) {
        cases.push_back({std::string("No_") + key, PatchWith(key, ""), -1, 7, {}});
    }
    cases.push_back({"MajorTooLong", PatchWith("majorversion", "majorversion=12345"), -1, 7, {}});
    // A size of 128 nines is too long to read, so the whole read fails.
    cases.push_back({"SizeTooLong",
                     PatchWith("extractsize", "extractsize=" + std::string(128, '9')),
                     -1,
                     7,
                     {}});
    return cases;
}

class PatchVersion : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchVersion, Reads) {
    const PatchCase &c = GetParam();
    testsupport::TempDir dir;
    // The reader is given the directory and reads the VERSION file inside it.
    WriteFile(dir.path() + "/VERSION", c.version);
    PatchVersionRecord record{};
    int err = kUntouched;
    EXPECT_EQ(GetPatchVersionInfo(dir.path().c_str(), &record, &err), c.ret);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(Describe(record), Describe(c.want));
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchVersion, ::testing::ValuesIn(PatchCases()),
                         [](const auto &p) { return p.param.name; });

TEST(PatchVersionFile, MustBeAnOwnerReadableNonEmptyRegularFile) {
    struct FileCase {
        const char *name;
        void (*make)(const std::string &path);
    };
    // A file that is missing, a directory, or lacking owner read must fail the same way and leave
    // the record zero.
    const FileCase cases[] = {
        {"missing", [](const std::string &) {}},
        {"directory", [](const std::string &p) { ::mkdir(p.c_str(), 0755); }},
        {"no owner read",
         [](const std::string &p) {
             WriteFile(p, kPatchVersion);
             ::chmod(p.c_str(), 0244);
         }},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        c.make(dir.path() + "/VERSION");
        PatchVersionRecord record{};
        int err = kUntouched;
        EXPECT_EQ(GetPatchVersionInfo(dir.path().c_str(), &record, &err), -1);
        EXPECT_EQ(err, 7);
        EXPECT_EQ(Describe(record), Describe(PatchVersionRecord{}));
    }
}

TEST(PatchVersionArgs, MissingArgumentsLeaveErrorAlone) {
    PatchVersionRecord record{};
    int err = kUntouched;
    // The same argument rules hold as for GetSysVersionInfo.
    EXPECT_EQ(GetPatchVersionInfo(nullptr, &record, &err), -1);
    EXPECT_EQ(GetPatchVersionInfo("/", nullptr, &err), -1);
    EXPECT_EQ(GetPatchVersionInfo("/", &record, nullptr), -1);
    EXPECT_EQ(err, kUntouched);
}

}  // namespace
