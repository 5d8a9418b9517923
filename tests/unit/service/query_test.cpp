// Run state, enabled and package questions answered from the merged configuration.
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service/service.h"
#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/service/service_test_files.h"
#include "vlibc/vlibc_error.h"

namespace {

using servicetest::Lines;
using servicetest::WriteFile;

// A base file with `extra` members after the required ones.
std::string Base(const std::string &auto_start, const std::string &extra = "") {
    // auto_start is spliced in raw, so the caller supplies its own quotes and can also pass
    // non-strings. The fixed init_job_map is there to satisfy the schema. Example: Base(R"("no")",
    // R"("pause": 1)") gives {"auto_start": "no", "init_job_map": {"upstart": ["j"]}, "pause": 1}.
    return R"({"auto_start": )" + auto_start + R"(, "init_job_map": {"upstart": ["j"]})" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// One row. An empty base means no base file is written at all, which is how NoService gets a
// missing service. rc is what ServiceCfgServiceRunkeyGet must return, state is what it must store
// when rc is 0, and enabled is ServiceIsEnabled's answer.
struct RunCase {
    const char *name;
    std::string base;
    std::string run;  // run-layer file, none when empty
    int rc;
    int state;
    bool enabled;
};

class RunStateTest : public ::testing::TestWithParam<RunCase> {};

// Outcomes in the table: auto_start is matched without regard to case. "pausex" still gives state
// 3, but "yesno" and "yes " fail. pause only matters when auto_start says yes, and a non-string
// pause fails. Keys in the run layer override the base, while a null auto_start there fails. A
// base that fails the schema fails as well.
TEST_P(RunStateTest, FromAutoStartAndPause) {
    const RunCase c = GetParam();
    // The lambda runs inside a private root holding the kDirs directories. The outer EXPECT_TRUE
    // checks the result of RunInPrivateRoot itself.
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [&c] {
        if (!c.base.empty()) {
            WriteFile(servicetest::kBaseDir + "svc.cfg", c.base);
        }
        if (!c.run.empty()) {
            // kDirs has only "run", so both levels of the run-layer directory are made here. An
            // ASSERT failure ends the lambda before the file write.
            ASSERT_EQ(::mkdir("/run/velaservice", 0755), 0);
            ASSERT_EQ(::mkdir("/run/velaservice/service", 0755), 0);
            WriteFile(servicetest::kRunDir + "svc.cfg", c.run);
        }
        // The sentinel shows that the getter leaves state alone whenever it fails.
        int state = -7;
        EXPECT_EQ(ServiceCfgServiceRunkeyGet("svc", &state), c.rc);
        // For example, YesPauseYes returns 0 and must store 3. YesnoMatchesNothing returns -1, and
        // state must still hold -7.
        EXPECT_EQ(state, c.rc == 0 ? c.state : -7);
        // In every row, enabled is true exactly where the getter returns state 1 or 3, so a paused
        // service still counts as enabled.
        EXPECT_EQ(ServiceIsEnabled("svc"), c.enabled);
    }));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    States, RunStateTest,
    ::testing::Values(
        RunCase{"YesCapitals",        Base(R"("YES")"),                      "", 0, 1, true},
        RunCase{"YesPauseNo",         Base(R"("yes")", R"("pause": "no")"),  "", 0, 1, true},
        RunCase{"YesPauseYes",        Base(R"("yes")", R"("pause": "Yes")"), "", 0, 3, true},
        RunCase{"PauseCapital",       Base(R"("Pause")"),                    "", 0, 3, true},
        RunCase{"PauseLongerValue",   Base(R"("pausex")"),                   "", 0, 3, true},
        RunCase{"No",                 Base(R"("no")"),                       "", 0, 2, false},
        RunCase{"NoWithPauseYes",     Base(R"("NO")", R"("pause": "yes")"),  "", 0, 2, false},
        RunCase{"YesnoMatchesNothing", Base(R"("yesno")"),                   "", -1, 0, false},
        RunCase{"YesBlank",           Base(R"("yes ")"),                     "", -1, 0, false},
        RunCase{"Empty",              Base(R"("")"),                         "", -1, 0, false},
        RunCase{"PauseNotString",     Base(R"("yes")", R"("pause": 1)"),     "", -1, 0, false},
        RunCase{"RunLayerSaysNo",     Base(R"("yes")"),  R"({"auto_start": "no"})",   0, 2, false},
        RunCase{"RunLayerPauses",     Base(R"("yes")"),  R"({"pause": "yes"})",       0, 3, true},
        RunCase{"AutoStartNullInRun", Base(R"("yes")"),  R"({"auto_start": null})",   -1, 0, false},
        RunCase{"NoService",          "",                                    "", -1, 0, false},
        RunCase{"BaseFailsSchema",    R"({"auto_start": "yes"})",            "", -1, 0, false}),
    [](const ::testing::TestParamInfo<RunCase> &c) { return std::string(c.param.name); });
// clang-format on

TEST(RunState, UnknownValueIsBadContent) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        WriteFile(servicetest::kBaseDir + "svc.cfg", Base(R"("maybe")"));
        int state = 0;
        // The error record is cleared first, so the code read next can only come from this call.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(ServiceCfgServiceRunkeyGet("svc", &state), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_CONTENT);
        // A null state pointer is refused with BAD_PARAMETER. The record now holds that code
        // rather than the earlier BAD_CONTENT, so each failing call overwrites it.
        EXPECT_EQ(ServiceCfgServiceRunkeyGet("svc", nullptr), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    }));
}

struct PackageCase {
    const char *name;
    std::string base;
    bool package;
};

class PackageTest : public ::testing::TestWithParam<PackageCase> {};

// Unlike auto_start, is_package must be exactly the string "yes". A capital letter, a trailing
// blank, a boolean true, an absent key and a base that fails the schema all give false.
TEST_P(PackageTest, IsPackageIsExactlyYes) {
    const PackageCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [&c] {
        WriteFile(servicetest::kBaseDir + "svc.cfg", c.base);
        EXPECT_EQ(ServiceIsPackage("svc"), c.package);
    }));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, PackageTest,
    ::testing::Values(
        PackageCase{"Yes",         Base(R"("yes")", R"("is_package": "yes")"),  true},
        PackageCase{"Capital",     Base(R"("yes")", R"("is_package": "Yes")"),  false},
        PackageCase{"TrailingBlank", Base(R"("yes")", R"("is_package": "yes ")"), false},
        PackageCase{"No",          Base(R"("yes")", R"("is_package": "no")"),   false},
        PackageCase{"Absent",      Base(R"("yes")"),                            false},
        PackageCase{"Boolean",     Base(R"("yes")", R"("is_package": true)"),   false},
        PackageCase{"BaseFailsSchema", R"({"auto_start": "yes", "is_package": "yes"})", false}),
    [](const ::testing::TestParamInfo<PackageCase> &c) { return std::string(c.param.name); });
// clang-format on

TEST(ServiceQueries, MissingNameIsLogged) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        testsupport::SyslogCapture log;
        // A null name gives false and sets BAD_PARAMETER in the error record.
        EXPECT_FALSE(ServiceIsEnabled(nullptr));
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        // Clearing the record between the two calls keeps the second check from passing on the
        // first call's leftover code.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_FALSE(ServiceIsPackage(nullptr));
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        // Each null call adds exactly one line, and the two lines appear in call order.
        EXPECT_EQ(
            Lines(log),
            (std::vector<std::string>{
                "service_is_enabled.cpp:N Invaild Argument (((void *)0) != szService)=[0]\n",
                "service_is_package.cpp:N Invaild Argument (((void *)0) != szService)=[0]\n"}));
    }));
}

}  // namespace
