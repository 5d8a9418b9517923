// The package-service reset at the end of a failed run: only on build 7135, only the
// "kos-upgrade" entry of package services, with its log lines.
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/updater/test_files.h"
#include "updater/run/run.h"

namespace {

using updater_test::ReadAll;
using updater_test::WriteFile;
using Strings = std::vector<std::string>;

// Directories of the private root: the defaults holding VERSION, the base service layer, and the
// run layer that the reset edits.
const Strings kDirs = {"etc.defaults", "usr/vela/etc/velaservice.d", "run/velaservice/service"};
const std::string kBase = "/usr/vela/etc/velaservice.d/";
const std::string kRun = "/run/velaservice/service/";

// Source line numbers in the log text become "N", so these expectations survive edits to the
// logging files; only the file name before the colon is kept.
Strings Lines(testsupport::SyslogCapture &log) {
    static const std::regex kLineNumber(R"(([A-Za-z_]+\.cpp):\d+)");
    Strings out;
    for (const testsupport::SyslogLine &line : log.Take()) {
        out.push_back(std::regex_replace(line.text, kLineNumber, "$1:N"));
    }
    return out;
}

// Builds a base-layer config in which only is_package varies; the reset reads this layer but is
// expected never to rewrite it.
std::string Base(const std::string &is_package) {
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "is_package": ")" +
           is_package + R"(", "custom": ["kos-upgrade"]})";
}

// Two package services and one other, each with "kos-upgrade" in its run layer.
void WriteServices() {
    // pkg-a is a package with the upgrade entry among others, pkg-b a package without it, and
    // plain a non-package with it; on build 7135 only pkg-a should change.
    WriteFile(kBase + "pkg-a.cfg", Base("yes"));
    WriteFile(kBase + "pkg-b.cfg", Base("yes"));
    WriteFile(kBase + "plain.cfg", Base("no"));
    WriteFile(kRun + "pkg-a.cfg", R"({"custom": ["x", "kos-upgrade", "y"], "pause": "yes"})");
    WriteFile(kRun + "pkg-b.cfg", R"({"custom": ["x"]})");
    WriteFile(kRun + "plain.cfg", R"({"custom": ["kos-upgrade"]})");
}

TEST(PackageServicesReset, Build7135RemovesUpgradeReasonOfPackages) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [] {
        testsupport::SyslogCapture log;
        // The quoted buildnumber is accepted just like the unquoted ones used in the other tests.
        WriteFile("/etc.defaults/VERSION", "productversion=\"6.2\"\nbuildnumber=\"7135\"\n");
        WriteServices();
        UPDTPackageServicesReset();
        // The item is written anew behind the other keys.
        EXPECT_EQ(ReadAll(kRun + "pkg-a.cfg"),
                  "{\n  \"pause\":\"yes\",\n  \"custom\":[\n    \"x\",\n    \"y\"\n  ]\n}");
        // A file with nothing to remove is not rewritten, so its compact formatting stays byte for
        // byte.
        EXPECT_EQ(ReadAll(kRun + "pkg-b.cfg"), R"({"custom": ["x"]})");
        // plain keeps its entry because is_package is "no" in its base config.
        EXPECT_EQ(ReadAll(kRun + "plain.cfg"), R"({"custom": ["kos-upgrade"]})");
        // Exactly one line, ending in a blank, and no extra line per reset service.
        EXPECT_EQ(Lines(log), Strings{"service_reset.cpp:N Start reset reason for v.7135 "});
    }));
}

TEST(PackageServicesReset, LastEntryGoesWithItsKey) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [] {
        WriteFile("/etc.defaults/VERSION", "buildnumber=7135\n");
        const std::string base = R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, )"
                                 R"("is_package": "yes"})";
        WriteFile(kBase + "pkg.cfg", base);
        WriteFile(kRun + "pkg.cfg", R"({"custom": ["kos-upgrade"]})");
        UPDTPackageServicesReset();
        // An emptied item is deleted, not written as an empty array.
        EXPECT_EQ(ReadAll(kRun + "pkg.cfg"), "{\n}");
        // The base config is left exactly as written.
        EXPECT_EQ(ReadAll(kBase + "pkg.cfg"), base);
    }));
}

struct OtherBuild {
    const char *name;
    const char *version;  // null: no VERSION file
    // The single log line expected for that build.
    std::string line;
};

class PackageServicesResetOther : public ::testing::TestWithParam<OtherBuild> {};

TEST_P(PackageServicesResetOther, ChangesNothing) {
    const OtherBuild c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [&c] {
        testsupport::SyslogCapture log;
        // A null version means no VERSION file is written, so the build lookup itself fails.
        if (c.version) {
            WriteFile("/etc.defaults/VERSION", c.version);
        }
        WriteServices();
        UPDTPackageServicesReset();
        // pkg-a, the one file a 7135 run would change, must stay as written.
        EXPECT_EQ(ReadAll(kRun + "pkg-a.cfg"),
                  R"({"custom": ["x", "kos-upgrade", "y"], "pause": "yes"})");
        EXPECT_EQ(Lines(log), Strings{c.line});
    }));
}

// Prefix shows the whole build number is compared, not its first digits; TooLong shows that an
// over-long value is a lookup failure, not a different build.
INSTANTIATE_TEST_SUITE_P(
    Builds, PackageServicesResetOther,
    ::testing::Values(OtherBuild{"Next", "buildnumber=7136\n",
                                 "service_reset.cpp:N No need to reset reason for v.7136 "},
                      OtherBuild{"Prefix", "buildnumber=71350\n",
                                 "service_reset.cpp:N No need to reset reason for v.71350 "},
                      OtherBuild{"NoFile", nullptr,
                                 "service_reset.cpp:N Failed to get build number [0x0900 "
                                 "file_get_key_value.cpp:N]"},
                      OtherBuild{"NoKey", "productversion=6.2\n",
                                 "service_reset.cpp:N Failed to get build number [0x2000 "
                                 "file_get_key_value.cpp:N]"},
                      OtherBuild{"TooLong", "buildnumber=7135713571357135\n",
                                 "service_reset.cpp:N Failed to get build number [0x0100 "
                                 "file_get_key_value.cpp:N]"}),
    [](const ::testing::TestParamInfo<OtherBuild> &c) { return std::string(c.param.name); });

TEST(PackageServicesReset, FailedWriteIsLoggedAndOthersGoOn) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [] {
        testsupport::SyslogCapture log;
        WriteFile("/etc.defaults/VERSION", "buildnumber=7135\n");
        WriteServices();
        // The run file of pkg-b cannot be replaced: a directory stands at its name.
        ASSERT_EQ(::unlink((kRun + "pkg-b.cfg").c_str()), 0);
        // A directory now stands where the pkg-b run file was, so writing pkg-b fails.
        ASSERT_EQ(::mkdir((kRun + "pkg-b.cfg").c_str(), 0755), 0);
        UPDTPackageServicesReset();
        // pkg-a is still reset: one service's failure does not stop the others.
        EXPECT_EQ(ReadAll(kRun + "pkg-a.cfg"),
                  "{\n  \"pause\":\"yes\",\n  \"custom\":[\n    \"x\",\n    \"y\"\n  ]\n}");
        const Strings lines = Lines(log);
        // Only the start line and one failure line naming pkg-b are expected.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "service_reset.cpp:N Start reset reason for v.7135 ");
        EXPECT_EQ(lines[1],
                  "service_reset.cpp:N Failed to reset pkg-b [0x2800 "
                  "servicecfg_object_write.cpp:N]");
    }));
}

}  // namespace
