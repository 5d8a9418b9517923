// Config-info items: reading a string array out of the merged configuration, writing it
// back into its own layer, and the atomic write underneath.
#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/service/service_test_files.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_raii.h"

namespace {

using servicetest::Exists;
using servicetest::Items;
using servicetest::Lines;
using servicetest::ReadAll;
using servicetest::WriteFile;
using Strings = std::vector<std::string>;

// Names in a directory, sorted.
Strings DirNames(const std::string &dir) {
    // If the directory cannot be opened the handle is empty, so the loop never runs and the result
    // is an empty list rather than a failure.
    Strings out;
    vlibc::UniqueDir handle(::opendir(dir.c_str()));
    // The conditional ends the loop at the first null from readdir and also covers a failed
    // opendir, whose handle holds null.
    while (const dirent *entry = handle ? ::readdir(handle.get()) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            out.push_back(name);
        }
    }
    // Sorting makes the comparisons independent of the order readdir returns entries in.
    std::sort(out.begin(), out.end());
    return out;
}

// Only the permission, setuid, setgid and sticky bits (07777) are kept; a failed stat yields 0,
// which never equals an expected mode such as 0644.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The mkdir results are ignored, so a second call, where both directories already exist and mkdir
// fails with EEXIST, still overwrites the run-layer file.
void WriteRun(const std::string &service, const std::string &text) {
    ::mkdir("/run/velaservice", 0755);
    ::mkdir("/run/velaservice/service", 0755);
    WriteFile(servicetest::kRunDir + service + ".cfg", text);
}

// The volume array mixes numbers, null, a nested array and repeated strings to show which elements
// are taken and how often.
TEST(ServiceCfgConfigInfoGet, KeepsEachStringOnce) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        WriteFile(servicetest::kBaseDir + "svc.cfg",
                  R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"], "sysv": ["s1", "s2"]},
                      "required_resource": {"volume": [1, "v1", "v2", "v1", 2.5, null, ["v3"], "v2", "kept"]}})");
        vlibc::ListHolder list;
        // Pre-seeding the list shows that results are appended after existing entries and that a
        // string already present, such as the trailing "kept" in the array, is not added again.
        ASSERT_GE(VLIBCListAppend(list.addr(), "kept"), 0);
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_VOLUME, list.addr()), 0);
        // Trace: 1 is skipped, v1 and v2 are added, the second v1 is skipped, 2.5, null and ["v3"]
        // are skipped as non-strings, the second v2 is skipped, and kept is already present,
        // giving kept, v1, v2.
        EXPECT_EQ(Items(list.get()), (Strings{"kept", "v1", "v2"}));

        VLIBCListReset(list.get());
        // Only the sysv array is read; the upstart entry beside it under init_job_map is not
        // appended.
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_SYSV, list.addr()), 0);
        EXPECT_EQ(Items(list.get()), (Strings{"s1", "s2"}));

        // Absent item, absent enclosing object: nothing appended, no failure.
        VLIBCListReset(list.get());
        // Both calls return 0 and leave the list empty, so the return value does not tell a
        // missing key from an empty array.
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_SHARE, list.addr()), 0);
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_CUSTOM, list.addr()), 0);
        EXPECT_EQ(Items(list.get()), Strings{});

        // The run layer's top-level `custom`, not the one inside required_resource.
        WriteRun("svc", R"({"custom": ["kos-upgrade", "other"]})");
        // The list was empty after the two previous reads, so these two strings are its only
        // entries, in array order.
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_CUSTOM, list.addr()), 0);
        EXPECT_EQ(Items(list.get()), (Strings{"kos-upgrade", "other"}));

        // A type bit of no row, a missing service, an enclosing value that is no object.
        VLIBCListReset(list.get());
        // 0x3 is not the bit of any item, so the call fails with a bad-parameter code.
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", 0x3, list.addr()), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        // A service with no base file fails instead of giving an empty list.
        EXPECT_EQ(ServiceCfgConfigInfoGet("none", SERVICE_CFG_INFO_VOLUME, list.addr()), -1);
        // The run layer now replaces required_resource with a string; the merged value is no
        // object, so reading volume fails with BAD_CONTENT rather than counting as absent.
        WriteRun("svc", R"({"required_resource": "x"})");
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_VOLUME, list.addr()), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_CONTENT);
        // None of the three failed calls appended anything.
        EXPECT_EQ(Items(list.get()), Strings{});
    }));
}

TEST(ServiceCfgListGetFromArray, Results) {
    json_object *obj = json_tokener_parse(R"({"a": ["x", 1, "y"], "s": "x", "e": []})");
    vlibc::ListHolder list;
    // For an array key the result is the list's length after appending: x and y give 2, the same
    // array again still gives 2 because duplicates are skipped, and the empty array also gives 2.
    EXPECT_EQ(ServiceCfgListGetFromArray(obj, "a", list.addr()), 2);
    EXPECT_EQ(ServiceCfgListGetFromArray(obj, "a", list.addr()), 2);
    EXPECT_EQ(ServiceCfgListGetFromArray(obj, "e", list.addr()), 2);
    // A key that holds a string, or that is absent, returns 0.
    EXPECT_EQ(ServiceCfgListGetFromArray(obj, "s", list.addr()), 0);
    EXPECT_EQ(ServiceCfgListGetFromArray(obj, "none", list.addr()), 0);
    VLIBCStrList *none = nullptr;
    // A pointer to a null list is rejected with a bad-parameter code.
    EXPECT_EQ(ServiceCfgListGetFromArray(obj, "a", &none), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(Items(list.get()), (Strings{"x", "y"}));
    // json_tokener_parse hands the test its own reference; putting it here frees the parsed
    // object.
    json_object_put(obj);
}

TEST(ServiceCfgConfigInfoSet, EmptyListDeletesCustomInNewRunFile) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        WriteFile(servicetest::kBaseDir + "svc.cfg", servicetest::kMinimalBase);
        ::umask(077);
        vlibc::ListHolder empty;
        // No run directory yet: it is created.
        EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_CUSTOM, empty.get()), 0);
        const std::string run = servicetest::kRunDir + "svc.cfg";
        // With custom removed nothing is left, and the printed empty object is an opening brace, a
        // newline and a closing brace.
        EXPECT_EQ(ReadAll(run), "{\n}");
        EXPECT_EQ(ModeOf(run), 0644u);
        EXPECT_EQ(ModeOf("/run/velaservice/service"), 0755u);

        WriteRun("svc", R"({"pause": "yes", "custom": ["kos-upgrade"], "z": 1})");
        ::chmod(run.c_str(), 0600);
        // A null list acts like an empty one: custom is removed while pause and z keep their
        // order.
        EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_CUSTOM, nullptr), 0);
        EXPECT_EQ(ReadAll(run), "{\n  \"pause\":\"yes\",\n  \"z\":1\n}");
        EXPECT_EQ(ModeOf(run), 0644u);
        // Nothing left behind in the directory.
        EXPECT_EQ(DirNames("/run/velaservice/service"), Strings{"svc.cfg"});
    }));
}

TEST(ServiceCfgConfigInfoSet, WritesItemIntoItsLayer) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        const std::string base = servicetest::kBaseDir + "svc.cfg";
        WriteFile(base, servicetest::kMinimalBase);
        const std::string over = servicetest::kOverrideDir + "svc.cfg";
        // The override holds required_resource as a string, which makes the read path fail with
        // BAD_CONTENT; the set path must replace it with an object instead.
        WriteFile(over, R"({"required_resource": "broken", "auto_start": "no"})");
        vlibc::ListHolder list;
        // The items are deliberately unsorted, so the written array shows that list order is kept.
        for (const char *item : {"v2", "v1", "v3"}) {
            ASSERT_GE(VLIBCListAppend(list.addr(), item), 0);
        }
        EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_VOLUME, list.get()), 0);
        // The enclosing value that was no object is replaced; list order is kept.
        json_object *written = json_object_from_file(over.c_str());
        ASSERT_NE(written, nullptr);
        EXPECT_STREQ(json_object_to_json_string_ext(written, JSON_C_TO_STRING_PLAIN),
                     R"({"auto_start":"no","required_resource":{"volume":["v2","v1","v3"]}})");
        json_object_put(written);
        EXPECT_EQ(ReadAll(base), servicetest::kMinimalBase);
        // Volume is written into the override layer only: the base file is unchanged byte for byte
        // and the run directory is never created.
        EXPECT_FALSE(Exists("/run/velaservice"));

        // Read back through the merge.
        vlibc::ListHolder back;
        // The merged read sees the override's required_resource, so the volume comes back in the
        // written order.
        EXPECT_EQ(ServiceCfgConfigInfoGet("svc", SERVICE_CFG_INFO_VOLUME, back.addr()), 0);
        EXPECT_EQ(Items(back.get()), (Strings{"v2", "v1", "v3"}));

        // Top-level item of the override layer; other keys stay.
        EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_REQUEST_SERVICE, list.get()), 0);
        written = json_object_from_file(over.c_str());
        EXPECT_STREQ(json_object_to_json_string_ext(written, JSON_C_TO_STRING_PLAIN),
                     R"({"auto_start":"no","required_resource":{"volume":["v2","v1","v3"]},)"
                     R"("request_service":["v2","v1","v3"]})");
        json_object_put(written);

        // 0x200 is not the bit of any item; a null service name also fails.
        EXPECT_EQ(ServiceCfgConfigInfoSet("svc", 0x200, list.get()), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(ServiceCfgConfigInfoSet(nullptr, SERVICE_CFG_INFO_VOLUME, list.get()), -1);
    }));
}

TEST(ServiceCfgConfigInfoSet, InvalidOverrideIsDeletedAndNothingWritten) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        testsupport::SyslogCapture log;
        WriteFile(servicetest::kBaseDir + "svc.cfg", servicetest::kMinimalBase);
        const std::string over = servicetest::kOverrideDir + "svc.cfg";
        // A valid JSON array that is no object, in the layer that holds share.
        WriteFile(over, "[1, 2]");
        // Reading the override layer fails first, so the null list is never applied and nothing is
        // written.
        EXPECT_EQ(ServiceCfgConfigInfoSet("svc", SERVICE_CFG_INFO_SHARE, nullptr), -1);
        // The layer reader deletes the unusable override before the set gives up, as the first log
        // line records.
        EXPECT_FALSE(Exists(over));
        EXPECT_EQ(Lines(log),
                  (Strings{"servicecfg_layer_object_get.cpp:N Incorrect object format on service "
                           "[svc] type [1] config, remove file [" +
                               over + "]",
                           "servicecfg_config_info_set.cpp:N Failed to get json object for set "
                           "service config info"}));
    }));
}

// Each failure of the atomic write keeps the old file and leaves no temporary file.
TEST(ServiceCfgObjectWrite, FailuresKeepOldFile) {
    // /tmp holds ordinary files; /ro and /full become a read-only tmpfs and a 4k tmpfs below.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "ro", "full"}, [] {
        testsupport::SyslogCapture log;
        json_object *obj = json_tokener_parse(R"({"key": "a long enough value to need a block"})");

        // Rename onto a directory fails.
        ASSERT_EQ(::mkdir("/tmp/target.cfg", 0755), 0);
        // The error code is cleared so that the RENAME code checked next can only come from this
        // call.
        VLIBCErrorSet(0, nullptr, 0);
        // The target path is a directory, so the final rename of the written content onto it
        // fails.
        EXPECT_EQ(ServiceCfgObjectWrite("/tmp/target.cfg", obj), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_RENAME);
        // Only the directory remains in /tmp, so the temporary file was removed after the failed
        // rename.
        EXPECT_EQ(DirNames("/tmp"), Strings{"target.cfg"});

        // No room for the content: the write fails.
        ASSERT_EQ(::mount("full", "/full", "tmpfs", 0, "size=4k"), 0);
        WriteFile("/full/s.cfg", "old");
        // The filler takes the space of the 4k filesystem, so the new content cannot be stored.
        WriteFile("/full/filler", std::string(8192, 'x'));
        EXPECT_EQ(ServiceCfgObjectWrite("/full/s.cfg", obj), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_WRITE);
        // The old content survives and only filler and s.cfg remain, so the partly written
        // temporary file was removed.
        EXPECT_EQ(ReadAll("/full/s.cfg"), "old");
        EXPECT_EQ(DirNames("/full"), (Strings{"filler", "s.cfg"}));

        // A read-only directory: no temporary file.
        ASSERT_EQ(::mount("ro", "/ro", "tmpfs", MS_RDONLY, nullptr), 0);
        // The temporary file cannot be created in a read-only directory, so the error is OPEN, not
        // WRITE or RENAME.
        EXPECT_EQ(ServiceCfgObjectWrite("/ro/s.cfg", obj), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);

        // The directory cannot be made.
        EXPECT_EQ(ServiceCfgObjectWrite("/ro/sub/s.cfg", obj), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_MKDIR);
        // This is the first log line of the test, so the rename, write and open failures above set
        // only the error code and logged nothing.
        EXPECT_EQ(Lines(log), Strings{"servicecfg_object_write.cpp:N VELAFSMkdirP(/ro/sub) "
                                      "failed. [0x3C00 fs_mkdir_p.cpp:N] (Read-only file system)"});

        // An empty path and a null object are each rejected up front with one log line.
        EXPECT_EQ(ServiceCfgObjectWrite("", obj), -1);
        EXPECT_EQ(ServiceCfgObjectWrite("/tmp/x.cfg", nullptr), -1);
        EXPECT_EQ(Lines(log),
                  (Strings{"servicecfg_object_write.cpp:N Invaild Argument (0 != *szPath)=[0]\n",
                           "servicecfg_object_write.cpp:N Invaild Argument (NULL != pObj)=[0]\n"}));
        json_object_put(obj);
    }));
}

TEST(ServiceCfgObjectWrite, ReplacesFileAndNonDirectoryInPath) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp"}, [] {
        // /tmp/a is a regular file where a directory is needed; the write still succeeds, so the
        // file is replaced by directories.
        WriteFile("/tmp/a", "a file where a directory belongs");
        json_object *obj = json_tokener_parse(R"({"k": ["v"]})");
        EXPECT_EQ(ServiceCfgObjectWrite("/tmp/a/b/s.cfg", obj), 0);
        // The output is pretty-printed with two-space indents and no space after the colons.
        EXPECT_EQ(ReadAll("/tmp/a/b/s.cfg"), "{\n  \"k\":[\n    \"v\"\n  ]\n}");
        // Newly made directories get mode 0755.
        EXPECT_EQ(ModeOf("/tmp/a"), 0755u);
        WriteFile("/tmp/a/b/s.cfg", "old");
        // Writing over an existing file replaces its content and leaves nothing else beside it.
        EXPECT_EQ(ServiceCfgObjectWrite("/tmp/a/b/s.cfg", obj), 0);
        EXPECT_EQ(ReadAll("/tmp/a/b/s.cfg"), "{\n  \"k\":[\n    \"v\"\n  ]\n}");
        EXPECT_EQ(DirNames("/tmp/a/b"), Strings{"s.cfg"});
        json_object_put(obj);
    }));
}

}  // namespace
