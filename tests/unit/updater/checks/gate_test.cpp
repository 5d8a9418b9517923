/*
 * Tests UPDTCheckUpgradePath, which decides from a system version record, a patch version record
 * and network-install and reinstall flags whether the upgrade may go ahead. MakeSys and MakePatch
 * turn small literal structs into the two records. Each table row runs in a private root and
 * checks four outputs together: the return value, the err out-parameter, the extramsg line of
 * UPDT_MESSAGE_FILE and the single line of UPDT_UPDATE_LOG. In the table, a refusal that names a
 * release to install first writes the message file, and an accepted upgrade writes one log line.
 * Further tests cover a message file that already holds other keys, a message file that cannot be
 * written, and null arguments.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/private_root.h"
#include "tests/unit/updater/test_files.h"
#include "updater/checks/gate.h"
#include "updater/report/report.h"
#include "updater/version_record.h"

namespace {

using updater_test::ReadAll;
using updater_test::UpdateLogMessages;
using updater_test::WriteFile;

// A sentinel preset into err. In the table, every row that expects a return of 0 also expects this
// value, so those rows prove that an accepted upgrade never writes err.
constexpr int kUntouched = -12345;

// The inputs for a system record. The product string is copied into productversion, and an empty
// product is allowed.
struct Sys {
    int major, minor, build, phase;
    const char *product;
};

// The inputs for a patch record. The minor version is always 0 here, and the buildphase field
// stays at its value-initialised zero.
struct Patch {
    int major, build;
    const char *product;
};

VersionRecord MakeSys(const Sys &s) {
    VersionRecord r{};
    r.majorversion = s.major;
    r.minorversion = s.minor;
    // Example: 5.2 gives 502, 4.99 gives 499 and 6.0 gives 600. The V502, V499 and similar row
    // names use this number, and % 100 keeps a minor version of 100 or more from spilling into the
    // major digits.
    r.versionNumber = s.major * 100 + s.minor % 100;
    r.buildnumber = s.build;
    r.buildphase = s.phase;
    // snprintf cuts the copy to the field's size and always terminates it, so a long product
    // string cannot overrun the record.
    std::snprintf(r.productversion, sizeof r.productversion, "%s", s.product);
    return r;
}

PatchVersionRecord MakePatch(const Patch &p) {
    PatchVersionRecord r{};
    r.majorversion = p.major;
    r.minorversion = 0;
    r.versionNumber = p.major * 100;
    r.buildnumber = p.build;
    std::snprintf(r.productversion, sizeof r.productversion, "%s", p.product);
    return r;
}

// stat follows a symlink, so this reports whether the target exists. The only use is to show that
// an output file was never created.
bool Exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// One row of the table. ret and err are what the gate must return and store, and the two optionals
// state whether each output file must exist and with what content.
struct GateCase {
    std::string name;
    Sys sys;
    Patch patch;
    // Plain ints pass straight through as the gate's two flag arguments, with 0 for off and 1 for
    // on.
    int networkInstall;
    int reinstall;
    int ret;
    int err;
    std::optional<std::string> extramsg;  // none: the message file must not be written
    std::optional<std::string> logLine;   // none: the update log must not be written
};

// Outcomes in the table: an equal build is refused with err 10 unless network install or reinstall
// is set. An older build is refused with err 10 even with both flags. Major version 1 on either
// side gives err 13 even with both flags. When both flags are set, a 5.2 build 5000 passes without
// the refusal a 5.2 build 5564 gets. An empty productversion makes the log line print
// major.minor.phase.build, for example 6.2.3.7321.
const std::vector<GateCase> kCases = {
    {"SameBuildRefused", {6, 0, 7321, 0, "6.0"}, {6, 7321, "6.0"}, 0, 0, -1, 10, {}, {}},
    {"SameBuildNetworkInstall",
     {6, 0, 7321, 0, "6.0"},
     {6, 7321, "6.0"},
     1,
     0,
     0,
     kUntouched,
     {},
     "Upgrade from version 6.0.7321 to version 6.0.7321"},
    {"SameBuildReinstallAllowed",
     {6, 0, 7321, 0, "6.0"},
     {6, 7321, "6.0"},
     0,
     1,
     0,
     kUntouched,
     {},
     "Upgrade from version 6.0.7321 to version 6.0.7321"},
    {"NewerBuild",
     {6, 0, 7321, 0, "6.0"},
     {6, 7400, "6.1"},
     0,
     0,
     0,
     kUntouched,
     {},
     "Upgrade from version 6.0.7321 to version 6.1.7400"},
    {"OlderBuildNetworkInstall", {6, 0, 7400, 0, "6.1"}, {6, 7399, "6.1"}, 1, 1, -1, 10, {}, {}},
    {"EmptyProductVersionFourNumbers",
     {6, 2, 7321, 3, ""},
     {6, 7400, "6.3"},
     0,
     0,
     0,
     kUntouched,
     {},
     "Upgrade from version 6.2.3.7321 to version 6.3.7400"},
    {"Build7320TooOld",
     {6, 0, 7320, 0, "6.0"},
     {6, 9000, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 6.0-7321 first.",
     {}},
    {"V502Build5565",
     {5, 2, 5565, 0, "5.2"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 6.0-7321 first.",
     {}},
    {"V502Build5564",
     {5, 2, 5564, 0, "5.2"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 5.2-5565 first.",
     {}},
    {"V500",
     {5, 0, 7000, 0, "5.0"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 6.0-7321 first.",
     {}},
    {"V499",
     {4, 99, 7000, 0, "4.99"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 5.0 first.",
     {}},
    {"V403",
     {4, 3, 7000, 0, "4.3"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 5.0 first.",
     {}},
    {"V402",
     {4, 2, 7000, 0, "4.2"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 4.3 first.",
     {}},
    {"V201",
     {2, 1, 3000, 0, "2.1"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 4.3 first.",
     {}},
    {"V200",
     {2, 0, 3000, 0, "2.0"},
     {6, 7400, "6.1"},
     0,
     0,
     -1,
     20,
     "Please upgrade to KOS 2.1 first.",
     {}},
    {"OldBuildPassesInNetworkInstall",
     {5, 2, 5000, 0, "5.2"},
     {5, 5000, "5.2"},
     1,
     1,
     0,
     kUntouched,
     {},
     "Upgrade from version 5.2.5000 to version 5.2.5000"},
    {"SystemMajor1", {1, 9, 1000, 0, "1.9"}, {6, 7400, "6.1"}, 0, 0, -1, 13, {}, {}},
    {"SystemMajor1NetworkInstall", {1, 9, 1000, 0, "1.9"}, {6, 7400, "6.1"}, 1, 1, -1, 13, {}, {}},
    {"PatchMajor1", {6, 0, 7321, 0, "6.0"}, {1, 9000, "1.0"}, 0, 0, -1, 13, {}, {}},
};

class Gate : public ::testing::TestWithParam<GateCase> {};

// The release-ladder rows show which release the message names. Versions 200 and below name 2.1.
// Versions 201 to 402 name 4.3. Versions 403 to 499 name 5.0. Version 500, version 502 with build
// 5565, and 6.0 with build 7320 name 6.0-7321. Version 502 with build 5564 names 5.2-5565. All of
// these return -1 with err 20.
TEST_P(Gate, DecidesAndReports) {
    const GateCase &c = GetParam();
    // The message file lives under /tmp, as the unwritable-file test relies on. Both directories
    // are created so that either file can be written when a row expects it.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "var/log"}, [&] {
        const VersionRecord sys = MakeSys(c.sys);
        const PatchVersionRecord patch = MakePatch(c.patch);
        int err = kUntouched;
        EXPECT_EQ(UPDTCheckUpgradePath(&sys, &patch, c.networkInstall, c.reinstall, &err), c.ret);
        EXPECT_EQ(err, c.err);
        if (c.extramsg) {
            // A fresh message file must hold exactly one key, so the gate adds nothing beyond
            // extramsg.
            EXPECT_EQ(ReadAll(UPDT_MESSAGE_FILE), "extramsg=\"" + *c.extramsg + "\"\n");
        } else {
            // Rows without an extramsg include refusals with err 10 and err 13, so only the err-20
            // ladder writes this file.
            EXPECT_FALSE(Exists(UPDT_MESSAGE_FILE));
        }
        if (c.logLine) {
            // The accepted rows expect exactly one log message. It is formed from productversion
            // and buildnumber, for example 6.1.7400.
            EXPECT_EQ(UpdateLogMessages(UPDT_UPDATE_LOG), std::vector<std::string>{*c.logLine});
        } else {
            EXPECT_FALSE(Exists(UPDT_UPDATE_LOG));
        }
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, Gate, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return p.param.name; });

// When the message file already exists, only the value of extramsg is replaced. The title and
// other keys stay in their places and in their order.
TEST(GateMessage, KeepsOtherKeysOfTheMessageFile) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "var/log"}, [] {
        WriteFile(UPDT_MESSAGE_FILE, "title=\"x\"\nextramsg=\"old\"\nother=1\n");
        const VersionRecord sys = MakeSys({4, 3, 7000, 0, "4.3"});
        const PatchVersionRecord patch = MakePatch({6, 7400, "6.1"});
        int err = 0;
        EXPECT_EQ(UPDTCheckUpgradePath(&sys, &patch, 0, 0, &err), -1);
        EXPECT_EQ(ReadAll(UPDT_MESSAGE_FILE),
                  "title=\"x\"\nextramsg=\"Please upgrade to KOS 5.0 first.\"\nother=1\n");
    }));
}

// The refusal itself does not depend on the file write: -1 and err 20 are the same as when the
// message can be written.
TEST(GateMessage, UnwritableMessageFileDoesNotChangeTheRefusal) {
    // No /tmp at all: the message cannot be written.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"var/log"}, [] {
        const VersionRecord sys = MakeSys({5, 2, 5565, 0, "5.2"});
        const PatchVersionRecord patch = MakePatch({6, 7400, "6.1"});
        int err = 0;
        EXPECT_EQ(UPDTCheckUpgradePath(&sys, &patch, 0, 0, &err), -1);
        EXPECT_EQ(err, 20);
    }));
}

// Each null argument alone gives -1. In none of the three calls is err written, including the
// calls where the err pointer itself is valid.
TEST(GateArgs, MissingArgumentsLeaveErrorAlone) {
    const VersionRecord sys = MakeSys({6, 0, 7321, 0, "6.0"});
    const PatchVersionRecord patch = MakePatch({6, 7400, "6.1"});
    int err = kUntouched;
    EXPECT_EQ(UPDTCheckUpgradePath(nullptr, &patch, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckUpgradePath(&sys, nullptr, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckUpgradePath(&sys, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(err, kUntouched);
}

}  // namespace
