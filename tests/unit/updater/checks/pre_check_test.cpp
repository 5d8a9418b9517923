/*
 * Tests four pieces of the updater's pre-checks. UPDTTemplateFill puts a text into the first %s of
 * a template without interpreting any other % sequence and without writing past the given size.
 * Two package tables end in a null row, and their rows must have unique ids that are safe as
 * single directory names. CheckPackageSizeFullVolume is run against /proc/mounts setups built in a
 * private root, with its result and its exact log lines compared. UPDTReasonFile writes a
 * key=value result file: a Remove is called first, and a later Set must refuse anything that
 * appears at the path afterwards.
 */
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/updater/test_files.h"
#include "tests/unit/volume/mount_helpers.h"
#include "updater/checks/pre_check.h"
#include "vlibc/vlibc_error.h"

namespace {

using testsupport::LogLines;
using updater_test::ReadAll;
using updater_test::WriteFile;

// ---------------------------------------------------------------------------------------
// Template filling

struct FillCase {
    // One row of the fill table. size is the buffer size passed to UPDTTemplateFill, and want is
    // both the expected buffer content and, through its length, the expected return value.
    std::string name;
    std::string tmpl;
    std::string text;
    int size;
    std::string want;
};

// Worked cases: with "%%s is %s", the first "%s" pair is found at the second character, because
// "%%" is not treated as an escape, so the result is "%KOS is %s". With size 8, only 7 characters
// fit, so "Go KOS 6.0-7321 now" is cut to "Go KOS ".
const std::vector<FillCase> kFillCases = {
    {"Plain", "Please install %s first.", "KOS 6.0-7321", 4096,
     "Please install KOS 6.0-7321 first."},
    {"AtStart", "%s first", "KOS 4.3", 4096, "KOS 4.3 first"},
    {"AtEnd", "Install %s", "KOS 2.1", 4096, "Install KOS 2.1"},
    {"NoSlot", "Install the previous release first.", "KOS 2.1", 4096,
     "Install the previous release first."},
    {"OnlySlot", "%s", "KOS 5.0", 4096, "KOS 5.0"},
    // Only the first "%s" takes the text; every other "%" stays as it is.
    {"SecondSlotKept", "%s then %s", "KOS 5.0", 4096, "KOS 5.0 then %s"},
    {"OtherConversionsKept", "%n%d%x%p %s %% 100%", "KOS 4.3", 4096, "%n%d%x%p KOS 4.3 %% 100%"},
    {"ConversionBeforeSlot", "%%s is %s", "KOS", 4096, "%KOS is %s"},
    {"LonePercentAtEnd", "50%", "KOS", 4096, "50%"},
    // The text itself is not a template either.
    {"TextWithPercent", "Need %s.", "%s%n", 4096, "Need %s%n."},
    {"EmptyTemplate", "", "KOS 5.0", 4096, ""},
    {"EmptyText", "Install %s!", "", 4096, "Install !"},
    // Cut to size - 1 characters wherever the end falls.
    {"CutInPrefix", "Install %s", "KOS", 4, "Ins"},
    {"CutInText", "Go %s now", "KOS 6.0-7321", 8, "Go KOS "},
    {"CutInSuffix", "%s now", "KOS", 6, "KOS n"},
    {"SizeOne", "Install %s", "KOS", 1, ""},
};

class TemplateFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(TemplateFill, TextInFirstSlotOnly) {
    const FillCase &c = GetParam();
    // A guard zone behind the buffer catches any write past `size`.
    std::vector<char> out(static_cast<size_t>(c.size) + 16, '#');
    const int n = UPDTTemplateFill(c.tmpl.c_str(), c.text.c_str(), out.data(), c.size);
    EXPECT_EQ(std::string(out.data()), c.want);
    // The return value is the number of characters actually stored after cutting, not the length
    // the full result would have had as with snprintf. For example, CutInPrefix returns 3.
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
    // Starting the scan at size also lets the terminator fall at size - 1 at most. SizeOne checks
    // this with an empty string written into a one-byte buffer.
    for (size_t i = static_cast<size_t>(c.size); i < out.size(); ++i) {
        ASSERT_EQ(out[i], '#') << "written past the buffer at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateFill, ::testing::ValuesIn(kFillCases),
                         [](const auto &p) { return p.param.name; });

// A null template, null text, null buffer or size 0 each give -1.
TEST(TemplateFillArguments, MissingOnesRefused) {
    char out[8] = "x";
    EXPECT_EQ(UPDTTemplateFill(nullptr, "a", out, sizeof out), -1);
    EXPECT_EQ(UPDTTemplateFill("%s", nullptr, out, sizeof out), -1);
    EXPECT_EQ(UPDTTemplateFill("%s", "a", nullptr, 8), -1);
    EXPECT_EQ(UPDTTemplateFill("%s", "a", out, 0), -1);
    // out still reads "x", so none of the refused calls wrote even a terminator.
    EXPECT_STREQ(out, "x");
}

// 600 repetitions of the 7-character unit make 4200 characters, and the filled text would be 4210.
// That is cut to the 4095 characters that fit before the terminator in the 4096-byte buffer.
TEST(TemplateFillArguments, LongTemplateOfConversionsStaysText) {
    std::string tmpl;
    for (int i = 0; i < 600; ++i) {
        tmpl += "%n%s%*d";
    }
    char out[4096];
    const int n = UPDTTemplateFill(tmpl.c_str(), "KOS 6.0-7321", out, sizeof out);
    EXPECT_EQ(n, 4095);
    // The first 19 characters are "%n", the 12-character text in place of the first "%s", and
    // "%*d%n". The later "%s" slots stay literal, and so do the conversions around them.
    EXPECT_EQ(std::string(out, 19), "%nKOS 6.0-7321%*d%n");
}

// ---------------------------------------------------------------------------------------
// Package tables

std::vector<UPDTPackageEntry> Rows(const UPDTPackageEntry *table) {
    // The walk stops at the first row whose id is null, so each table must end in such a row or
    // the loop runs past its end.
    std::vector<UPDTPackageEntry> rows;
    for (const UPDTPackageEntry *row = table; row->id; ++row) {
        rows.push_back(*row);
    }
    return rows;
}

// The counts exclude the end row. The checks on name below show that the end row's name is null as
// well as its id.
TEST(PackageTables, SizesAndNames) {
    const auto incompatible = Rows(g_updtIncompatiblePackages);
    const auto neverSupport = Rows(g_updtNeverSupportPackages);
    EXPECT_EQ(incompatible.size(), 3u);
    EXPECT_EQ(neverSupport.size(), 5u);
    // The end rows are whole null pairs.
    EXPECT_EQ(g_updtIncompatiblePackages[3].name, nullptr);
    EXPECT_EQ(g_updtNeverSupportPackages[5].name, nullptr);

    // One set serves both tables, so an id listed in both tables fails just as a repeat within one
    // table does.
    std::set<std::string> ids;
    bool nameDiffers = false;
    for (const auto *rows : {&incompatible, &neverSupport}) {
        for (const UPDTPackageEntry &row : *rows) {
            ASSERT_NE(row.name, nullptr) << row.id;
            EXPECT_TRUE(ids.insert(row.id).second) << "listed twice: " << row.id;
            // The identifier is one directory name under /var/packages.
            const std::string id = row.id;
            EXPECT_FALSE(id.empty());
            EXPECT_EQ(id.find('/'), std::string::npos) << id;
            EXPECT_NE(id, ".");
            EXPECT_NE(id, "..");
            EXPECT_GT(std::strlen(row.name), 0u) << id;
            // At least one row must have a display name that differs from its id. Otherwise a
            // mix-up of the two fields could pass unnoticed.
            nameDiffers = nameDiffers || id != row.name;
        }
    }
    EXPECT_TRUE(nameDiffers);
}

// ---------------------------------------------------------------------------------------
// Full-volume check: a volume list that cannot be read is a finding, told apart in the log
// from volumes without room (no count line) and from having no internal volume at all.

constexpr char kFullVolumePatch[] =
    "unique=\"vela_x86_64_hx920+\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"7500\"\nextractsize=\"70\"\n"
    "packageextractsize=\"2048\"\nindexdbextractsize=\"9\"\nvelahdpackimgextractsize=\"9\"\n";

// A captureless lambda converts to the function pointer, so each row carries its own mount setup.
// An empty body leaves no /proc/mounts at all.
struct FullVolumeCase {
    std::string name;
    void (*mounts)();  // sets up what /proc/mounts shows, if anything
    int want;
    std::vector<std::string> log;
};

// Outcomes in the table: a failed mount scan counts as a full volume and logs three lines,
// including the errno=0 line. A volume without room and a volume with room both log the count
// line, with err -1 and err 0 respectively. A table without any volume logs only err=0 and reports
// room.
const std::vector<FullVolumeCase> kFullVolumeCases = {
    {"ScanFails",
     [] {},  // no /proc/mounts at all
     UPDT_FULL_VOLUME_FOUND,
     {"<priority 15> fs_path_enum.cpp:N Failed to open /proc/mounts, errno=No such file or "
      "directory",
      // The listing leaves the error record alone: the code is whatever it held before.
      "volume_room.cpp:N Failed to enumerate file system path, errno=0 \n",
      "full_volume.cpp:N CheckPackageSizeFullVolume, err=-1"}},
    {"NoRoom",
     [] {
         volumetest::MountTmpfs("/volume1", "/dev/md2", "size=1m");
         volumetest::MountProc();
     },
     UPDT_FULL_VOLUME_FOUND,
     {"full_volume.cpp:N [CheckPackageSizeFullVolume] Find [1] internal volume, "
      "external volume count= [0]",
      "full_volume.cpp:N CheckPackageSizeFullVolume, err=-1"}},
    {"Room",
     [] {
         // This case differs from NoRoom only in the tmpfs size, 8m against 1m. The sizes in the
         // patch's VERSION file decide which one is large enough.
         volumetest::MountTmpfs("/volume1", "/dev/md2", "size=8m");
         volumetest::MountProc();
     },
     UPDT_FULL_VOLUME_ROOM,
     {"full_volume.cpp:N [CheckPackageSizeFullVolume] Find [1] internal volume, "
      "external volume count= [0]",
      "full_volume.cpp:N CheckPackageSizeFullVolume, err=0"}},
    {"NoVolumes",
     [] { volumetest::WriteMountTable("rootfs / tmpfs rw 0 0\n"); },
     UPDT_FULL_VOLUME_ROOM,
     {"full_volume.cpp:N CheckPackageSizeFullVolume, err=0"}},
};

// GoogleTest finds this overload by argument-dependent lookup in the same namespace. A failing
// case is then printed by its name, instead of as raw bytes of a struct that holds a function
// pointer.
void PrintTo(const FullVolumeCase &c, std::ostream *os) {
    *os << c.name;
}

class FullVolume : public ::testing::TestWithParam<FullVolumeCase> {};

TEST_P(FullVolume, OutcomeAndLog) {
    const FullVolumeCase &c = GetParam();
    // The VERSION file is written in the same directory as the /patch/updater path handed to the
    // check.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"dev", "patch"}, [&c] {
        testsupport::WriteFile("/patch/VERSION", kFullVolumePatch);
        c.mounts();
        // Clearing the error record here is what makes the ScanFails row's "errno=0" line
        // predictable.
        VLIBCErrorSet(0, "", 0);
        // The capture starts after the mount setup, so only the checked call's lines are compared,
        // in order.
        testsupport::SyslogCapture log;
        EXPECT_EQ(CheckPackageSizeFullVolume("/patch/updater"), c.want);
        EXPECT_EQ(LogLines(log), c.log);
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, FullVolume, ::testing::ValuesIn(kFullVolumeCases),
                         [](const auto &p) { return p.param.name; });

// ---------------------------------------------------------------------------------------
// Result file

struct ReasonFileTest : ::testing::Test {
    // dir is declared before path and outside, and members are initialised in declaration order,
    // so dir.path() is ready when the two strings are built.
    testsupport::TempDir dir;
    std::string path = dir.path() + "/customized_reason";
    std::string outside = dir.path() + "/outside";

    // lstat does not follow links, so a dangling link or a link to a missing target still counts
    // as present.
    bool Exists(const std::string &p) const {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    }
};

// Keys keep the order of their first Set. Setting a key again replaces its line in place, an empty
// value is written as "reason=", each successful Set returns 1 and the file is created with mode
// 0644.
TEST_F(ReasonFileTest, KeysInOrderAndReplaced) {
    UPDTReasonFile file(path.c_str());
    ASSERT_EQ(file.Remove(), 0);
    EXPECT_EQ(file.Set("can_continue", "no"), 1);
    EXPECT_EQ(file.Set("reason", "too old<br>"), 1);
    EXPECT_EQ(ReadAll(path), "can_continue=no\nreason=too old<br>\n");
    EXPECT_EQ(file.Set("can_continue", "yes"), 1);
    EXPECT_EQ(file.Set("reason", ""), 1);
    EXPECT_EQ(ReadAll(path), "can_continue=yes\nreason=\n");
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Remove returns 0 both when it deletes an existing file and when nothing is at the path.
TEST_F(ReasonFileTest, OldFileRemoved) {
    WriteFile(path, "can_continue=no\nreason=old\n");
    UPDTReasonFile file(path.c_str());
    EXPECT_EQ(file.Remove(), 0);
    EXPECT_FALSE(Exists(path));
    // Nothing there is fine too.
    EXPECT_EQ(file.Remove(), 0);
}

// For a link to a real file and for a dangling link alike, Remove deletes the link itself. The
// target keeps its content, the missing target is never created and Set then makes a new regular
// file.
TEST_F(ReasonFileTest, PlantedLinkRemovedNotFollowed) {
    WriteFile(outside, "precious\n");
    for (const std::string &target : {outside, dir.path() + "/missing"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        UPDTReasonFile file(path.c_str());
        EXPECT_EQ(file.Remove(), 0);
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(file.Set("can_continue", "yes"), 1);
        EXPECT_EQ(ReadAll(path), "can_continue=yes\n");
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ::unlink(path.c_str());
    }
    EXPECT_EQ(ReadAll(outside), "precious\n");
    EXPECT_FALSE(Exists(dir.path() + "/missing"));
}

// Whatever appears at the name after the removal was not made by this run: never written.
TEST_F(ReasonFileTest, SomethingPlantedAfterRemovalIsNeverWritten) {
    WriteFile(outside, "precious\n");
    // Each plant makes a different kind of object at the path after Remove has cleared it,
    // standing in for something created between Remove and Set.
    struct Plant {
        const char *what;
        int (*make)(const std::string &path, const std::string &outside);
    };
    const Plant plants[] = {
        {"link", [](const std::string &p,
                    const std::string &o) { return ::symlink(o.c_str(), p.c_str()); }},
        {"dangling link",
         [](const std::string &p, const std::string &o) {
             // The target is outside + ".new". The final check that this path does not exist shows
             // that Set did not create a file through the link.
             return ::symlink((o + ".new").c_str(), p.c_str());
         }},
        {"fifo",
         [](const std::string &p, const std::string &) { return ::mkfifo(p.c_str(), 0666); }},
        {"other user's file",
         [](const std::string &p, const std::string &) {
             WriteFile(p, "mine=1\n");
             // Giving the file to another uid needs privilege to chown, and the ASSERT on the
             // return value requires that this succeeds.
             return ::chown(p.c_str(), 65534, 65534);
         }},
    };
    for (const Plant &plant : plants) {
        SCOPED_TRACE(plant.what);
        UPDTReasonFile file(path.c_str());
        ASSERT_EQ(file.Remove(), 0);
        ASSERT_EQ(plant.make(path, outside), 0);
        struct stat before;
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        // Every kind of plant is refused with -1 and VLIBC_ERR_OPEN.
        EXPECT_EQ(file.Set("can_continue", "no"), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // The same inode, owner and size before and after show that Set neither replaced the
        // object nor wrote into it.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        ::unlink(path.c_str());
    }
    EXPECT_EQ(ReadAll(outside), "precious\n");
    EXPECT_FALSE(Exists(outside + ".new"));
}

// As remove() would: an empty directory at the name goes, and the verdict is written.
TEST_F(ReasonFileTest, EmptyDirectoryInTheWayIsRemoved) {
    // An empty directory at the path is removed by Remove, and Set then creates a regular file in
    // its place.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    UPDTReasonFile file(path.c_str());
    EXPECT_EQ(file.Remove(), 0);
    EXPECT_GE(file.Set("can_continue", "no"), 0);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A directory that holds a file cannot be removed, so Remove returns -1 and the following Set also
// returns -1. Both the directory and the file inside it survive.
TEST_F(ReasonFileTest, DirectoryWithFilesInTheWayFailsCleanly) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    const std::string inside = path + "/kept";
    // open with O_CREAT makes the empty inner file, and the ASSERT checks that close succeeds on
    // the returned descriptor.
    ASSERT_EQ(::close(::open(inside.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    UPDTReasonFile file(path.c_str());
    EXPECT_EQ(file.Remove(), -1);
    EXPECT_EQ(file.Set("can_continue", "no"), -1);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::lstat(inside.c_str(), &st), 0);
}

}  // namespace
