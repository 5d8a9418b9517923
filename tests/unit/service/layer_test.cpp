// Reading one layer and merging the three: which file wins, what an unusable file does.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/service/service_test_files.h"
#include "vlibc/vlibc_error.h"

namespace {

using servicetest::Exists;
using servicetest::Lines;
using servicetest::WriteFile;

// Compact text of an object (keys in their order), "<null>" for none; releases it.
std::string Text(json_object *obj) {
    // Text takes over the caller's reference and puts it after printing, so each call must pass a
    // reference it owns; json_object_put on null does nothing.
    std::string text = obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : "<null>";
    json_object_put(obj);
    return text;
}

TEST(ServiceCfgPath, Layers) {
    char path[64];
    // Layer 0 is the base, 1 the override and 2 the run layer.
    EXPECT_EQ(ServiceCfgConfigPathGet(0, "smb", path, sizeof path), 0);
    EXPECT_STREQ(path, "/usr/vela/etc/velaservice.d/smb.cfg");
    EXPECT_EQ(ServiceCfgConfigPathGet(1, "smb", path, sizeof path), 0);
    EXPECT_STREQ(path, "/usr/vela/etc/velaservice.override/smb.cfg");
    EXPECT_EQ(ServiceCfgConfigPathGet(2, "smb", path, sizeof path), 0);
    EXPECT_STREQ(path, "/run/velaservice/service/smb.cfg");
    // Cut to the buffer.
    EXPECT_EQ(ServiceCfgConfigPathGet(2, "smb", path, 10), 0);
    EXPECT_STREQ(path, "/run/vela");
    // Only layers 0 to 2 exist, so -1 and 3 fail.
    for (int layer : {-1, 3}) {
        // The error code is cleared so that each check sees the code from its own call.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(ServiceCfgConfigPathGet(layer, "smb", path, sizeof path), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

TEST(ServiceCfgPath, BadArgumentsAreLogged) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        testsupport::SyslogCapture log;
        char path[64];
        // Each bad argument, a null service, a null buffer and a zero size, fails and logs one
        // line.
        EXPECT_EQ(ServiceCfgConfigPathGet(0, nullptr, path, sizeof path), -1);
        EXPECT_EQ(ServiceCfgConfigPathGet(0, "smb", nullptr, 64), -1);
        EXPECT_EQ(ServiceCfgConfigPathGet(0, "smb", path, 0), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(
            Lines(log),
            (std::vector<std::string>{
                "servicecfg_config_path_get.cpp:N Invaild Argument (((void *)0) != szServ)=[0]\n",
                "servicecfg_config_path_get.cpp:N Invaild Argument (((void *)0) != szPath)=[0]\n",
                "servicecfg_config_path_get.cpp:N Invaild Argument (0 < cbPath)=[0]\n"}));
    }));
}

TEST(ServiceCfgRootObject, LaterLayersWinKeyByKey) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        WriteFile(servicetest::kBaseDir + "svc.cfg",
                  R"({"auto_start": "yes", "required_resource": {"volume": ["v"], "share": ["s"]},
                      "init_job_map": {"upstart": ["j"]}, "pause": "no", "display_name": "base"})");
        WriteFile(servicetest::kOverrideDir + "svc.cfg",
                  R"({"auto_start": "no", "required_resource": {"share": ["o"]}, "pause": "yes"})");
        ASSERT_EQ(::mkdir("/run/velaservice", 0755), 0);
        ASSERT_EQ(::mkdir("/run/velaservice/service", 0755), 0);
        // Trace: the override moves auto_start, required_resource and pause behind init_job_map
        // and display_name; the run layer then moves pause to the end again and adds custom last;
        // volume and share s vanish because required_resource is replaced whole.
        WriteFile(servicetest::kRunDir + "svc.cfg", R"({"pause": "run", "custom": ["c"]})");
        // A replaced key moves behind the base's keys; the override's whole object wins.
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")),
                  R"({"init_job_map":{"upstart":["j"]},"display_name":"base","auto_start":"no",)"
                  R"("required_resource":{"share":["o"]},"pause":"run","custom":["c"]})");

        // Only the base: itself.
        ::unlink((servicetest::kOverrideDir + "svc.cfg").c_str());
        ::unlink((servicetest::kRunDir + "svc.cfg").c_str());
        // With no override or run file, the merge returns the base with its key order unchanged.
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")),
                  R"({"auto_start":"yes","required_resource":{"volume":["v"],"share":["s"]},)"
                  R"("init_job_map":{"upstart":["j"]},"pause":"no","display_name":"base"})");
    }));
}

TEST(ServiceCfgRootObject, RunLayerAloneWins) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        WriteFile(servicetest::kBaseDir + "svc.cfg", servicetest::kMinimalBase);
        ASSERT_EQ(::mkdir("/run/velaservice", 0755), 0);
        ASSERT_EQ(::mkdir("/run/velaservice/service", 0755), 0);
        // There is no override file, so the run layer merges directly over the base and its
        // auto_start moves to the end.
        WriteFile(servicetest::kRunDir + "svc.cfg", R"({"auto_start": "pause"})");
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")),
                  R"({"init_job_map":{"upstart":["job"]},"auto_start":"pause"})");
    }));
}

TEST(ServiceCfgLayerObject, UnusableFiles) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        testsupport::SyslogCapture log;
        const std::string base = servicetest::kBaseDir + "svc.cfg";
        const std::string over = servicetest::kOverrideDir + "svc.cfg";

        // No base file: no service.
        EXPECT_EQ(Text(ServiceCfgLayerObjectGet("svc", 0)), "<null>");
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")), "<null>");
        EXPECT_EQ(Lines(log), (std::vector<std::string>{
                                  "servicecfg_layer_object_get.cpp:N service config for service "
                                  "[svc] is not exist",
                                  "servicecfg_layer_object_get.cpp:N service config for service "
                                  "[svc] is not exist"}));

        // Missing upper layers are empty objects.
        EXPECT_EQ(Text(ServiceCfgLayerObjectGet("svc", 1)), "{}");
        EXPECT_EQ(Text(ServiceCfgLayerObjectGet("svc", 2)), "{}");

        // An unparsable override counts as empty and stays.
        WriteFile(base, servicetest::kMinimalBase);
        // Truncated JSON does not parse: it counts as an empty layer, is kept and is not logged,
        // unlike a parsable non-object.
        WriteFile(over, "{\"auto_start\": ");
        EXPECT_EQ(Text(ServiceCfgLayerObjectGet("svc", 1)), "{}");
        EXPECT_TRUE(Exists(over));
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")),
                  R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})");
        EXPECT_EQ(Lines(log), std::vector<std::string>{});

        // An override that is no object is deleted; the merge goes on without it.
        WriteFile(over, R"(["auto_start", "no"])");
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")),
                  R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})");
        EXPECT_FALSE(Exists(over));
        EXPECT_EQ(Lines(log),
                  std::vector<std::string>{
                      "servicecfg_layer_object_get.cpp:N Incorrect object format on service [svc] "
                      "type [1] config, remove file [" +
                      over + "]"});

        // A base file that is no object, or fails the schema: no service, file left in place.
        WriteFile(base, R"("text")");
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")), "<null>");
        EXPECT_EQ(Lines(log), std::vector<std::string>{
                                  "servicecfg_layer_object_get.cpp:N Incorrect object format on "
                                  "service [svc]"});
        // A base that parses but lacks init_job_map fails validation; three lines are logged and
        // the file stays.
        WriteFile(base, R"({"auto_start": "yes"})");
        EXPECT_EQ(Text(ServiceCfgRootObjectGet("svc")), "<null>");
        EXPECT_TRUE(Exists(base));
        EXPECT_EQ(Lines(log),
                  (std::vector<std::string>{
                      "servicecfg_validate.cpp:N required key [init_job_map] not exist",
                      "servicecfg_validate.cpp:N [" + base + "] CheckFromat failed",
                      "servicecfg_layer_object_get.cpp:N Failed to validate service file [" + base +
                          "]"}));
    }));
}

TEST(ServiceCfgObjectMerge, ReplacesWholeValuesInSourceOrder) {
    json_object *dst = json_tokener_parse(R"({"a": 1, "b": {"x": 1, "y": 2}, "c": 3})");
    json_object *src = json_tokener_parse(R"({"b": {"z": 9}, "d": 4, "a": 5})");
    // Trace: b is removed and appended as {"z":9} without merging x and y, d is appended, a is
    // removed and appended as 5, leaving c, b, d, a.
    ServiceCfgObjectMerge(src, dst);
    json_object_put(src);  // the destination keeps its own references
    EXPECT_EQ(Text(dst), R"({"c":3,"b":{"z":9},"d":4,"a":5})");

    // Nothing happens unless both are objects.
    json_object *obj = json_tokener_parse(R"({"a": 1})");
    json_object *array = json_tokener_parse(R"([1])");
    ServiceCfgObjectMerge(array, obj);
    ServiceCfgObjectMerge(obj, array);
    ServiceCfgObjectMerge(nullptr, obj);
    ServiceCfgObjectMerge(obj, nullptr);
    // Merging an object into itself leaves it as it was, as do the calls where either side is null
    // or no object.
    ServiceCfgObjectMerge(obj, obj);
    EXPECT_EQ(Text(array), "[1]");
    EXPECT_EQ(Text(obj), R"({"a":1})");
}

// One case of reading the top-level string under "key" through the merged layers.
struct StringCase {
    const char *name;
    std::string run;  // run-layer file
    // Buffer size passed to the call.
    int size;
    // Expected return: 1 for a string copied, 0 for an absent key, -1 for a failure.
    int rc;
    // Expected buffer text when the call succeeds.
    std::string value;
};

class ServiceCfgStringValueTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(ServiceCfgStringValueTest, ReadsMergedTopLevelString) {
    const StringCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [&c] {
        WriteFile(servicetest::kBaseDir + "svc.cfg", servicetest::kMinimalBase);
        ASSERT_EQ(::mkdir("/run/velaservice", 0755), 0);
        ASSERT_EQ(::mkdir("/run/velaservice/service", 0755), 0);
        WriteFile(servicetest::kRunDir + "svc.cfg", c.run);
        char buf[64];
        // Filling with 'x' shows that every success writes a terminator within the given size.
        std::fill(std::begin(buf), std::end(buf), 'x');
        // Cleared so that a failure must set its own error code.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(ServiceCfgStringValueGet("svc", "key", buf, c.size), c.rc);
        if (c.rc >= 0) {
            EXPECT_EQ(std::string(buf), c.value);
        } else {
            EXPECT_NE(VLIBCErrorCode(), 0);
        }
    }));
}

// Cut: size 4 keeps "val" plus the terminator and still returns 1; OneByte leaves only the
// terminator; Absent returns 0 and empties the buffer; a number, a null or a zero size fails.
INSTANTIATE_TEST_SUITE_P(
    Values, ServiceCfgStringValueTest,
    ::testing::Values(StringCase{"String", R"({"key": "value"})", 64, 1, "value"},
                      StringCase{"Cut", R"({"key": "value"})", 4, 1, "val"},
                      StringCase{"OneByte", R"({"key": "value"})", 1, 1, ""},
                      StringCase{"Absent", R"({"other": "value"})", 64, 0, ""},
                      StringCase{"Number", R"({"key": 5})", 64, -1, ""},
                      StringCase{"Null", R"({"key": null})", 64, -1, ""},
                      StringCase{"ZeroSize", R"({"key": "value"})", 0, -1, ""}),
    [](const ::testing::TestParamInfo<StringCase> &c) { return std::string(c.param.name); });

TEST(ServiceCfgStringValue, NoServiceFails) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        char buf[8];
        // A service with no base file fails.
        EXPECT_EQ(ServiceCfgStringValueGet("none", "auto_start", buf, sizeof buf), -1);
    }));
}

}  // namespace
