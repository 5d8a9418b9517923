// Enumeration of services: valid base files only, invalid ones moved aside.
#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/service.h"
#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/service/service_test_files.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_list.h"

namespace {

using servicetest::Exists;
using servicetest::Items;
using servicetest::Lines;
using servicetest::ReadAll;
using servicetest::WriteFile;
using Strings = std::vector<std::string>;

// Takes a copy, so the list itself keeps its order for the first-element check.
Strings Sorted(Strings items) {
    std::sort(items.begin(), items.end());
    return items;
}

// The base layer directory, which is the one that is enumerated.
const std::string kBase = "/usr/vela/etc/velaservice.d";
// Invalid .cfg files are moved into this subdirectory of the base directory.
const std::string kError = "/usr/vela/etc/velaservice.d/error";

TEST(ServiceCfgEnum, ListsValidAndMovesInvalid) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        testsupport::SyslogCapture log;
        WriteFile(kBase + "/a.cfg", servicetest::kMinimalBase);
        WriteFile(kBase + "/b.cfg", "not json");
        WriteFile(kBase + "/c.txt", "not json either");
        // Only regular files named *.cfg are checked: c.txt and the directory d.cfg are neither
        // listed nor moved.
        ASSERT_EQ(::mkdir((kBase + "/d.cfg").c_str(), 0755), 0);  // no regular file
        vlibc::ListHolder list;
        // A pre-existing entry shows that results are appended after what the list already holds.
        ASSERT_GE(VLIBCListAppend(list.addr(), "kept"), 0);
        EXPECT_EQ(ServiceCfgEnum(list.addr()), 0);
        // Entries are full paths of the valid files.
        EXPECT_EQ(Items(list.get()), (Strings{"kept", kBase + "/a.cfg"}));
        EXPECT_FALSE(Exists(kBase + "/b.cfg"));
        // The invalid file is moved with its content intact into the error directory, which this
        // run created.
        EXPECT_EQ(ReadAll(kError + "/b.cfg"), "not json");
        EXPECT_TRUE(Exists(kBase + "/c.txt"));
        EXPECT_TRUE(Exists(kBase + "/d.cfg"));
        EXPECT_EQ(Lines(log), Strings{"servicecfg_validate.cpp:N [" + kBase +
                                      "/b.cfg] is not a json format file."});

        // The error directory exists now: its mkdir fails and says so; the move still works.
        WriteFile(kBase + "/e.cfg", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})");
        VLIBCListReset(list.get());
        EXPECT_EQ(ServiceCfgEnum(list.addr()), 0);
        // b.cfg was moved by the first run, so only a.cfg is listed and b.cfg is not validated
        // again.
        EXPECT_EQ(Items(list.get()), Strings{kBase + "/a.cfg"});
        EXPECT_TRUE(Exists(kError + "/e.cfg"));
        EXPECT_EQ(Lines(log),
                  (Strings{"servicecfg_validate.cpp:N [upstart] json array is empty",
                           "servicecfg_validate.cpp:N [" + kBase + "/e.cfg] CheckFromat failed",
                           "servicecfg_enum.cpp:N Failed to mkdir [" + kError +
                               "] errno=17/File exists"}));
    }));
}

TEST(ServiceCfgEnum, FailedMoveIsLoggedAndRunGoesOn) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        testsupport::SyslogCapture log;
        // A regular file where the error directory belongs: neither mkdir nor move works.
        WriteFile(kError, "");
        WriteFile(kBase + "/a.cfg", "[]");
        WriteFile(kBase + "/b.cfg", servicetest::kMinimalBase);
        vlibc::ListHolder list;
        // An invalid file that cannot be moved stays where it is, and the enumeration still
        // returns 0.
        EXPECT_EQ(ServiceCfgEnum(list.addr()), 0);
        EXPECT_EQ(Items(list.get()), Strings{kBase + "/b.cfg"});
        EXPECT_TRUE(Exists(kBase + "/a.cfg"));
        const Strings lines = Lines(log);
        // The first two lines come from validating a.cfg and are not checked here.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[2],
                  "servicecfg_enum.cpp:N Failed to mkdir [" + kError + "] errno=17/File exists");
        EXPECT_EQ(lines[3], "servicecfg_enum.cpp:N Failed to move file [" + kBase + "/a.cfg] to [" +
                                kError + "/a.cfg] errno=20/Not a directory");
    }));
}

TEST(ServiceCfgEnum, Failures) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp"}, [] {
        vlibc::ListHolder list;
        // No base directory at all.
        EXPECT_EQ(ServiceCfgEnum(list.addr()), -1);
        EXPECT_EQ(ServiceEnum(list.addr()), -1);
        // A null list pointer is rejected with a bad-parameter code by both functions.
        EXPECT_EQ(ServiceCfgEnum(nullptr), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(ServiceEnum(nullptr), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(Items(list.get()), Strings{});
    }));
}

TEST(ServiceEnum, NamesOfValidServices) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(servicetest::kDirs, [] {
        WriteFile(kBase + "/smb.cfg", servicetest::kMinimalBase);
        WriteFile(kBase + "/ldap-server.cfg", servicetest::kMinimalBase);
        // A file named only .cfg yields an empty service name, which is listed.
        WriteFile(kBase + "/.cfg", servicetest::kMinimalBase);
        WriteFile(kBase + "/broken.cfg", R"({"auto_start": "yes"})");
        // notes.cfg.txt does not end in .cfg, so it is ignored; broken.cfg lacks init_job_map and
        // is moved aside.
        WriteFile(kBase + "/notes.cfg.txt", servicetest::kMinimalBase);
        vlibc::ListHolder list;
        ASSERT_GE(VLIBCListAppend(list.addr(), "kept"), 0);
        EXPECT_EQ(ServiceEnum(list.addr()), 0);
        // Names are the file names without .cfg; their order follows the directory, so they are
        // sorted for comparison, while kept must stay first.
        EXPECT_EQ(Sorted(Items(list.get())), (Strings{"", "kept", "ldap-server", "smb"}));
        EXPECT_EQ(Items(list.get())[0], "kept");
        EXPECT_TRUE(Exists(kError + "/broken.cfg"));
    }));
}

}  // namespace
