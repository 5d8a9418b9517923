// The system-log lines of the version readers, the version gate and the hook runner: what a
// maintainer reads after a refused update.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <syslog.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/test_files.h"
#include "tests/unit/updater/test_files.h"
#include "updater/checks/gate.h"
#include "updater/cli/hook.h"
#include "updater/version_record.h"

namespace {

using updater_test::WriteFile;

constexpr const char *kPlatform = "unique=\"vela_x86_64_ds\"\n";
constexpr const char *kVersion =
    "majorversion=6\nminorversion=2\nbuildphase=3\nproductversion=6.2\nbuildnumber=7321\n";
constexpr const char *kPatch =
    "unique=u\nmajorversion=6\nminorversion=2\nbuildphase=1\nproductversion=6.2\n"
    "buildnumber=7400\nextractsize=1\npackageextractsize=2\nindexdbextractsize=3\n"
    "velahdpackimgextractsize=4\n";

std::vector<std::string> Lines(testsupport::SyslogCapture &log) {
    return testsupport::LogLines(log);
}

// ---------------------------------------------------------------------------------------

struct ReaderCase {
    std::string name;
    std::string root;      // where the system files live; the reader is asked for it
    std::string platform;  // velainfo.conf of the system
    std::string version;   // VERSION of the system
    std::vector<std::string> want;
};

// Drops the first line holding key= through its newline, so the key must first occur at a line
// start: Without(kPatch, "extractsize") removes "extractsize=1\n" because it comes before
// "packageextractsize=".
std::string Without(const std::string &text, const std::string &key) {
    const size_t at = text.find(key + "=");
    return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

// The reader joins the root and "/etc.defaults/...", so a root of "/" appears in messages as
// "///etc.defaults/...".
const std::vector<ReaderCase> kSysCases = {
    {"Valid", "/", kPlatform, kVersion, {}},
    {"NoUnique",
     "/",
     "os_name=KOS\n",
     kVersion,
     {"version_record.cpp:N fail to read company in ///etc.defaults/velainfo.conf"}},
    {"NoUniqueOtherRoot",
     "/tmpRoot",
     "os_name=KOS\n",
     kVersion,
     {"version_record.cpp:N fail to read company in /tmpRoot//etc.defaults/velainfo.conf"}},
    {"NoMajor",
     "/",
     kPlatform,
     Without(kVersion, "majorversion"),
     {"version_record.cpp:N fail to read major version in ///etc.defaults/VERSION"}},
    {"NoMinor",
     "/",
     kPlatform,
     Without(kVersion, "minorversion"),
     {"version_record.cpp:N fail to read minor version in ///etc.defaults/VERSION"}},
    {"NoPhase",
     "/",
     kPlatform,
     Without(kVersion, "buildphase"),
     {"version_record.cpp:N fail to read buildphase in ///etc.defaults/VERSION"}},
    {"NoBuild",
     "/",
     kPlatform,
     Without(kVersion, "buildnumber"),
     {"version_record.cpp:N fail to read buildnumber in ///etc.defaults/VERSION"}},
    // An absent product version is fine; one too long for its field is reported.
    {"NoProduct", "/", kPlatform, Without(kVersion, "productversion"), {}},
    {"ProductTooLong",
     "/",
     kPlatform,
     Without(kVersion, "productversion") + "productversion=" + std::string(33, 'p') + "\n",
     {"version_record.cpp:N fail to read porduct version in ///etc.defaults/VERSION"}},
    {"Invalid",
     "/tmpRoot",
     kPlatform,
     Without(kVersion, "buildnumber") + "buildnumber=0\n",
     {"version_record.cpp:N bad buildnumber or version of system in [/tmpRoot]: 0, 6, 2"}},
};

class SysReaderLog : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SysReaderLog, Lines) {
    const ReaderCase &c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc.defaults", "tmpRoot/etc.defaults"}, [&] {
        // An empty base puts the files under /etc.defaults when the root is "/".
        const std::string base = c.root == "/" ? "" : c.root;
        WriteFile(base + "/etc.defaults/velainfo.conf", c.platform);
        WriteFile(base + "/etc.defaults/VERSION", c.version);
        testsupport::SyslogCapture log;
        VersionRecord record{};
        int err = 0;
        // The error out-value is not checked; only the logged lines are compared.
        GetSysVersionInfo(c.root.c_str(), &record, &err);
        EXPECT_EQ(Lines(log), c.want);
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, SysReaderLog, ::testing::ValuesIn(kSysCases),
                         [](const auto &p) { return p.param.name; });

// The patch reader reads <root>/VERSION; an empty file logs its path, and a missing unique key is
// refused with no log line.
const std::vector<ReaderCase> kPatchCases = {
    {"Valid", "/p", "", kPatch, {}},
    {"Empty", "/p", "", "", {"version_record.cpp:N the file [/p/VERSION]"}},
    // A patch for no model at all is refused without a word.
    {"NoUnique", "/p", "", Without(kPatch, "unique"), {}},
    {"NoMajor",
     "/p",
     "",
     Without(kPatch, "majorversion"),
     {"version_record.cpp:N Fail to read new major version"}},
    {"NoMinor",
     "/p",
     "",
     Without(kPatch, "minorversion"),
     {"version_record.cpp:N Fail to read new minor version"}},
    {"NoPhase",
     "/p",
     "",
     Without(kPatch, "buildphase"),
     {"version_record.cpp:N Fail to read new build phase"}},
    {"ProductTooLong",
     "/p",
     "",
     Without(kPatch, "productversion") + "productversion=" + std::string(33, 'p') + "\n",
     {"version_record.cpp:N Fail to read new product version"}},
    {"NoBuild",
     "/p",
     "",
     Without(kPatch, "buildnumber"),
     {"version_record.cpp:N Fail to read new build number"}},
    {"NoExtract",
     "/p",
     "",
     Without(kPatch, "extractsize"),
     {"version_record.cpp:N Fail to get patch size"}},
    {"NoPackage",
     "/p",
     "",
     Without(kPatch, "packageextractsize"),
     {"version_record.cpp:N Fail to get package size"}},
    {"NoIndexdb",
     "/p",
     "",
     Without(kPatch, "indexdbextractsize"),
     {"version_record.cpp:N Fail to get indexdb size"}},
    {"NoHdpack",
     "/p",
     "",
     Without(kPatch, "velahdpackimgextractsize"),
     {"version_record.cpp:N Fail to get velahdpack size"}},
    {"Invalid",
     "/p",
     "",
     Without(kPatch, "majorversion") + "majorversion=0\n",
     {"version_record.cpp:N bad buildnumber or version of patch in [/p/VERSION]: 7400, 0, 2"}},
};

class PatchReaderLog : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(PatchReaderLog, Lines) {
    const ReaderCase &c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"p"}, [&] {
        WriteFile("/p/VERSION", c.version);
        testsupport::SyslogCapture log;
        PatchVersionRecord record{};
        int err = 0;
        GetPatchVersionInfo(c.root.c_str(), &record, &err);
        EXPECT_EQ(Lines(log), c.want);
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchReaderLog, ::testing::ValuesIn(kPatchCases),
                         [](const auto &p) { return p.param.name; });

// ---------------------------------------------------------------------------------------

TEST(GateLog, Lines) {
    struct Case {
        const char *name;
        int sysMajor, sysMinor, sysBuild, patchMajor, patchBuild, networkInstall;
        // Without "tmp", the second message about the failed key-value write is expected in
        // addition.
        std::vector<std::string> dirs;  // without "tmp" the message file cannot be written
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"major",
         1,
         0,
         7321,
         6,
         7400,
         0,
         {"tmp", "var/log"},
         {"gate.cpp:N orgMajorVersion=1, patch version: 6"}},
        {"too old", 5, 2, 5565, 6, 7400, 0, {"tmp", "var/log"}, {"gate.cpp:N orgKOSVersion=502"}},
        {"too old, message file unwritable",
         5,
         2,
         5565,
         6,
         7400,
         0,
         {"var/log"},
         {"gate.cpp:N orgKOSVersion=502",
          "gate.cpp:N Failed to VLIBCFileSetKeyValue[0x0900 message.cpp:N]"}},
        {"not newer",
         6,
         0,
         7321,
         6,
         7321,
         0,
         {"tmp", "var/log"},
         {"gate.cpp:N orgBuildNumber = 7321, newBuildNumber=7321"}},
        {"legal",
         6,
         0,
         7321,
         6,
         7321,
         1,
         {"tmp", "var/log"},
         {"gate.cpp:N orgBuildNumber = 7321, newBuildNumber=7321"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(testsupport::RunInPrivateRoot(c.dirs, [&] {
            VersionRecord sys{};
            sys.majorversion = c.sysMajor;
            sys.minorversion = c.sysMinor;
            // Built the same way the gate reports it: major 5 and minor 2 give 502, as in the "too
            // old" line.
            sys.versionNumber = c.sysMajor * 100 + c.sysMinor;
            sys.buildnumber = c.sysBuild;
            PatchVersionRecord patch{};
            patch.majorversion = c.patchMajor;
            patch.buildnumber = c.patchBuild;
            testsupport::SyslogCapture log;
            int err = 0;
            UPDTCheckUpgradePath(&sys, &patch, c.networkInstall, 0, &err);
            EXPECT_EQ(Lines(log), c.want);
            // A null system record logs "bad parameters"; since Lines drains the capture, this
            // sees only that line.
            UPDTCheckUpgradePath(nullptr, &patch, 0, 0, &err);
            EXPECT_EQ(Lines(log), std::vector<std::string>{"gate.cpp:N bad parameters"});
        }));
    }
}

// ---------------------------------------------------------------------------------------

int Fail9() {
    return 9;
}
int Fail5() {
    return 5;
}
int Succeed() {
    return 0;
}

// In these cases the "execute hook action" line appears only for entries with a nonzero version
// that are run, a post-hook failure adds a line with its status, and a missing VERSION file is
// logged before the table runs.
TEST(HookLog, Lines) {
    struct Case {
        const char *name;
        const char *version;  // /etc.defaults/VERSION; null: none
        std::vector<UPDTHookEntry> table;
        bool pre;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"hard pre-hook fails",
         "buildnumber=7000\n",
         {{7000, Fail9, UPDT_HOOK_HARD}, {0, Succeed, 2}, {}},
         true,
         {"hook.cpp:N execute hook action for version: 7000",
          "hook.cpp:N failed to execute action: 7000",
          "hook.cpp:N upgrade flow is interruptted by hard type pre-hook, err=9"}},
        {"soft pre-hook fails",
         "buildnumber=7000\n",
         {{0, Fail5, 1}, {}},
         true,
         {"hook.cpp:N failed to execute action: 0"}},
        {"post-hooks fail",
         "buildnumber=7000\n",
         {{0, Fail5, 2}, {6000, Fail9, 2}, {7000, Fail9, 0}, {}},
         false,
         {"hook.cpp:N failed to execute action: 0",
          "hook.cpp:N post-hook of version 0 failed, err=5",
          "hook.cpp:N execute hook action for version: 7000",
          "hook.cpp:N failed to execute action: 7000",
          "hook.cpp:N post-hook of version 7000 failed, err=9"}},
        {"build number unreadable",
         nullptr,
         {{0, Succeed, 2}, {}},
         true,
         {"hook.cpp:N Failed to get buildnum from /etc.defaults/VERSION"}},
        {"all pass quietly", "buildnumber=\"7321\"\n", {{0, Succeed, 2}, {}}, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc.defaults"}, [&] {
            if (c.version) {
                WriteFile("/etc.defaults/VERSION", c.version);
            }
            testsupport::SyslogCapture log;
            UPDTRunHookTable(c.table.data(), c.pre);
            EXPECT_EQ(Lines(log), c.want);
        }));
    }
}

// With a readable build, running the built-in tables 1 and 0 logs nothing.
TEST(HookLog, BuiltInTablesLogNothing) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc.defaults"}, [] {
        WriteFile("/etc.defaults/VERSION", "buildnumber=\"7321\"\n");
        testsupport::SyslogCapture log;
        EXPECT_EQ(UPDTRunHooks(1), 0);
        EXPECT_EQ(UPDTRunHooks(0), 0);
        EXPECT_EQ(Lines(log), std::vector<std::string>{});
    }));
}

}  // namespace
