// The base-file schema: which files pass, and the one message a failing file gets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.h"
#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/service/service_test_files.h"
#include "vlibc/vlibc_error.h"

namespace {

using servicetest::Lines;

// One schema row. message is the line the validator logs for the first failing rule, before its
// per-file "CheckFromat failed" line.
struct SchemaCase {
    const char *name;
    std::string json;
    std::string message;  // the row's message; empty when the file passes
};

class ServiceCfgValidateTest : public ::testing::TestWithParam<SchemaCase> {};

// Outcomes in the table: unknown keys pass, and so does an empty required_resource object, but an
// empty array fails at any depth. A root that is not an object is reported with "(null)" as the
// key. FirstFailingRowWins shows that only the first failing rule is logged, and that service_name
// is checked before auto_start and upstart.
TEST_P(ServiceCfgValidateTest, ChecksRowsInOrder) {
    const SchemaCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [&c] {
        testsupport::SyslogCapture log;
        const std::string path = servicetest::kBaseDir + "svc.cfg";
        servicetest::WriteFile(path, c.json);
        // Clearing the record first lets a passing file be checked for leaving the error code at
        // 0.
        VLIBCErrorSet(0, nullptr, 0);
        const int rc = ServiceCfgValidate(path.c_str());
        // A pass must return 0, log nothing and leave the error record untouched.
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Lines(log), std::vector<std::string>{});
            EXPECT_EQ(VLIBCErrorCode(), 0);
        } else {
            // A schema failure returns -1 and logs exactly two lines, the rule's message and then
            // the line naming the path, and sets BAD_CONTENT.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(Lines(log),
                      (std::vector<std::string>{
                          "servicecfg_validate.cpp:N " + c.message,
                          "servicecfg_validate.cpp:N [" + path + "] CheckFromat failed"}));
            EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_CONTENT);
        }
    }));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceCfgValidateTest,
    ::testing::Values(
        SchemaCase{"Minimal", servicetest::kMinimalBase, ""},
        SchemaCase{"EveryRowAndExtraKeys",
                   R"({"service_name": "s", "user_controllable": "yes", "support_one_click_enable": "no",
                       "auto_start": "no", "required_resource": {"volume": [1], "share": ["a"], "custom": [{}]},
                       "init_job_map": {"upstart": ["u"], "sysv": ["v"]}, "required_velaservice": ["r"],
                       "conflict_velaservice": ["c"], "firewall_section_map": ["f"], "status_hook": "h",
                       "start_hook": "h", "stop_hook": "h", "restart_hook": "h", "reload_hook": "h",
                       "display_name": "d", "skip_bootup_check": "yes", "request_service": ["q"],
                       "set_start_on_bootup": "yes", "set_stop_on_bootup": "no",
                       "is_package": "yes", "pause": "no", "other": 5})",
                   ""},
        SchemaCase{"EmptyRequiredResourceObject",
                   R"({"auto_start": "yes", "required_resource": {}, "init_job_map": {"upstart": ["j"]}})", ""},
        SchemaCase{"EmptyUpstart",
                   R"({"auto_start": "yes", "init_job_map": {"upstart": []}})",
                   "[upstart] json array is empty"},
        SchemaCase{"RequiredResourceString",
                   R"({"auto_start": "yes", "required_resource": "x", "init_job_map": {"upstart": ["j"]}})",
                   "[required_resource] is not a json type object"},
        SchemaCase{"ArrayRoot", R"([{"auto_start": "yes"}])", "[(null)] is not a json type object"},
        SchemaCase{"StringRoot", R"("text")", "[(null)] is not a json type object"},
        SchemaCase{"NoAutoStart", R"({"init_job_map": {"upstart": ["j"]}})",
                   "required key [auto_start] not exist"},
        SchemaCase{"AutoStartNumber", R"({"auto_start": 1, "init_job_map": {"upstart": ["j"]}})",
                   "[auto_start] json type is not correct"},
        SchemaCase{"AutoStartNull", R"({"auto_start": null, "init_job_map": {"upstart": ["j"]}})",
                   "[auto_start] json type is not correct"},
        SchemaCase{"NoInitJobMap", R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        SchemaCase{"InitJobMapArray", R"({"auto_start": "yes", "init_job_map": ["j"]})",
                   "[init_job_map] json type is not correct"},
        SchemaCase{"NoUpstart", R"({"auto_start": "yes", "init_job_map": {"sysv": ["j"]}})",
                   "required key [upstart] not exist"},
        SchemaCase{"SysvString", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"], "sysv": "j"}})",
                   "[sysv] json type is not correct"},
        SchemaCase{"EmptyOptionalArray",
                   R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "request_service": []})",
                   "[request_service] json array is empty"},
        SchemaCase{"CustomInRequiredResourceEmpty",
                   R"({"auto_start": "yes", "required_resource": {"custom": []}, "init_job_map": {"upstart": ["j"]}})",
                   "[custom] json array is empty"},
        SchemaCase{"LastRowWrongType",
                   R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "set_stop_on_bootup": true})",
                   "[set_stop_on_bootup] json type is not correct"},
        SchemaCase{"FirstFailingRowWins",
                   R"({"service_name": 3, "init_job_map": {"upstart": []}})",
                   "[service_name] json type is not correct"}),
    [](const ::testing::TestParamInfo<SchemaCase> &c) { return std::string(c.param.name); });
// clang-format on

TEST(ServiceCfgValidate, FileProblems) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        testsupport::SyslogCapture log;
        // A null path logs its own single line and sets BAD_PARAMETER.
        EXPECT_EQ(ServiceCfgValidate(nullptr), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(Lines(log),
                  std::vector<std::string>{"servicecfg_validate.cpp:N Bad Parameters."});

        // A missing file is no finding of its own: no line.
        EXPECT_EQ(ServiceCfgValidate("/usr/vela/etc/velaservice.d/none.cfg"), -1);
        // A missing file maps to NO_SUCH_FILE.
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_NO_SUCH_FILE);
        // Below a regular file: not ENOENT.
        servicetest::WriteFile("/tmp/file", "");
        // Opening a path below a regular file fails with ENOTDIR, which is reported as
        // VLIBC_ERR_SYSTEM.
        EXPECT_EQ(ServiceCfgValidate("/tmp/file/x.cfg"), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_SYSTEM);
        // The expectation is empty even though the null-path call logged a line earlier. Each
        // Lines call therefore yields only the lines captured since the previous call, and neither
        // file-access failure logged anything.
        EXPECT_EQ(Lines(log), std::vector<std::string>{});

        const std::string path = servicetest::kBaseDir + "bad.cfg";
        // A cut-off document, an empty file and plain text each give BAD_CONTENT. Each logs only
        // the "not a json format file" line, without the schema's per-file line.
        for (const char *text : {"{\"auto_start\": ", "", "not json"}) {
            servicetest::WriteFile(path, text);
            // Streaming the text labels a failure with the input that caused it.
            EXPECT_EQ(ServiceCfgValidate(path.c_str()), -1) << text;
            EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_CONTENT);
            EXPECT_EQ(Lines(log), std::vector<std::string>{"servicecfg_validate.cpp:N [" + path +
                                                           "] is not a json format file."});
        }
    }));
}

}  // namespace
