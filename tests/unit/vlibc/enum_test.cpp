/*
 * Tests the vlibc enumerators that append names to a VLIBCStrList held by ListHolder and return
 * the list's new total count or -1, together with the line check VLIBCFileLineIsSection. Failures
 * are checked through the per-thread error record. Each failing case first clears the record with
 * ClearRecord, then expects a code and the reporting source file name. EnumDirTest builds a
 * directory holding every entry kind the filter must tell apart. The section tests write a
 * lun.conf into a temporary directory.
 */
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

namespace {

// Copies the items into strings in list order, using the list's count as the bound.
std::vector<std::string> Items(const VLIBCStrList *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) {
        out.emplace_back(VLIBCListGet(list, i));
    }
    return out;
}

// Sorts a copy, because directory entries come back in no fixed order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

void WriteFile(const std::string &path, const std::string &content) {
    // Binary mode writes the bytes exactly as given, including \r, form feeds and a missing final
    // newline.
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

void ClearRecord() {
    // Resets this thread's error record to code 0 with no file, so the next check sees only what
    // the following call records.
    VLIBCErrorSet(0, nullptr, 0);
}

// A directory holding one entry of each kind the filter has to tell apart.
class EnumDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string &d = dir_.path();
        ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
        WriteFile(d + "/file", "x");
        // Link targets are relative and resolve inside the temporary directory.
        ASSERT_EQ(symlink("file", (d + "/link-to-file").c_str()), 0);
        ASSERT_EQ(symlink("sub", (d + "/link-to-dir").c_str()), 0);
        // Nothing named missing is ever created, so this link resolves to nothing.
        ASSERT_EQ(symlink("missing", (d + "/dangling").c_str()), 0);
        // The FIFO is neither a regular file nor a directory, so no flag combination lists it.
        ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    }
    testsupport::TempDir dir_;
};

struct FlagCase {
    const char *name;
    int flags;
    std::vector<std::string> expected;  // sorted
};

class EnumDirFlags : public EnumDirTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(EnumDirFlags, TakesTheKindsAskedFor) {
    const FlagCase &c = GetParam();
    vlibc::ListHolder list;
    ASSERT_TRUE(list);
    // The list's address is passed so the call can replace the list when it has to grow.
    const int n = VLIBCFileEnumDir(dir_.path().c_str(), list.addr(), c.flags);
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(Sorted(Items(list.get())), c.expected);
}

// Links are classed by their targets, so link-to-file counts as regular and link-to-dir as a
// directory, while the dangling link matches neither kind.
const std::vector<std::string> kFiles = {"file", "link-to-file"};
const std::vector<std::string> kDirs = {"link-to-dir", "sub"};
const std::vector<std::string> kBoth = {"file", "link-to-dir", "link-to-file", "sub"};

// Flags with no kind bit, whether 0 or only other bits, list both kinds; extra bits next to a kind
// bit do not change the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnumDirFlags,
    ::testing::Values(FlagCase{"regular_only", VLIBC_ENUM_REG, kFiles},
                      FlagCase{"dirs_only", VLIBC_ENUM_DIR, kDirs},
                      FlagCase{"both_bits", VLIBC_ENUM_DIR | VLIBC_ENUM_REG, kBoth},
                      FlagCase{"no_bits", 0, kBoth}, FlagCase{"other_bits_only", 0x101, kBoth},
                      FlagCase{"regular_with_other_bits", 0x200 | VLIBC_ENUM_REG, kFiles}),
    [](const ::testing::TestParamInfo<FlagCase> &param_info) {
        return std::string(param_info.param.name);
    });

TEST(EnumDir, CountIncludesItemsAlreadyInTheList) {
    testsupport::TempDir other;
    WriteFile(other.path() + "/one", "");
    WriteFile(other.path() + "/two", "");
    vlibc::ListHolder list;
    for (const char *s : {"x", "y", "z"}) {
        ASSERT_GE(VLIBCListAppend(list.addr(), s), 0);
    }
    // Three items are already in the list, so two new files give a return of 3 + 2 = 5.
    EXPECT_EQ(VLIBCFileEnumDir(other.path().c_str(), list.addr(), VLIBC_ENUM_REG), 5);
    const std::vector<std::string> items = Items(list.get());
    // The old items keep their places ahead of the new ones.
    EXPECT_EQ((std::vector<std::string>(items.begin(), items.begin() + 3)),
              (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(Sorted({items[3], items[4]}), (std::vector<std::string>{"one", "two"}));
}

TEST(EnumDir, ListGrowsWhileFilling) {
    testsupport::TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        names.push_back("service-configuration-" + std::to_string(i) + ".cfg");
        WriteFile(dir.path() + "/" + names.back(), "{}");
    }
    vlibc::ListHolder list;
    VLIBCStrList *before = list.get();
    EXPECT_EQ(VLIBCFileEnumDir(dir.path().c_str(), list.addr(), VLIBC_ENUM_REG), 60);
    // Sixty long names make the list move to a new address, which ListHolder then holds through
    // addr().
    EXPECT_NE(list.get(), before);
    EXPECT_EQ(Sorted(Items(list.get())), Sorted(names));
}

// Every case returns -1 and records its code with the directory enumerator's source file name.
TEST(EnumDir, FailuresAreRecorded) {
    testsupport::TempDir dir;
    WriteFile(dir.path() + "/plain", "");
    vlibc::ListHolder list;
    VLIBCStrList *null_list = nullptr;
    struct Case {
        const char *name;
        std::string dir;
        bool null_dir;
        VLIBCStrList **list;
        int flags;
        int code;
    };
    const std::vector<Case> cases = {
        {"missing_dir", dir.path() + "/missing", false, list.addr(), 0, VLIBC_ERR_OPEN},
        {"not_a_dir", dir.path() + "/plain", false, list.addr(), 0, VLIBC_ERR_OPEN},
        {"null_dir", "", true, list.addr(), 0, VLIBC_ERR_BAD_PARAMETER},
        {"null_address", dir.path(), false, nullptr, 0, VLIBC_ERR_BAD_PARAMETER},
        {"null_list", dir.path(), false, &null_list, 0, VLIBC_ERR_BAD_PARAMETER},
        {"negative_flags", dir.path(), false, list.addr(), -1, VLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearRecord();
        EXPECT_EQ(VLIBCFileEnumDir(c.null_dir ? nullptr : c.dir.c_str(), c.list, c.flags), -1);
        EXPECT_EQ(VLIBCErrorCode(), c.code);
        EXPECT_STREQ(VLIBCErrorFileName(), "file_enum_dir.cpp");
    }
    // None of the failures wrote to the shared list, so it is still empty.
    EXPECT_EQ(list.get()->count, 0);
}

struct SectionCase {
    const char *name;
    std::string content;
    int result;
    std::vector<std::string> sections;
};

class EnumSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(EnumSection, ListsHeaderNames) {
    const SectionCase &c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/lun.conf";
    WriteFile(path, c.content);
    vlibc::ListHolder list;
    // An over-long header fails without touching the record.
    VLIBCErrorSet(VLIBC_ERR_READ, "sentinel.cpp", 1);
    EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), list.addr()), c.result);
    EXPECT_EQ(Items(list.get()), c.sections);
    // The sentinel survives every case, successful ones included, so these calls never write the
    // record.
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_READ);
}

std::string Header(size_t line_bytes) {
    // "[" + name + "]\n" is line_bytes long.
    return "[" + std::string(line_bytes - 3, 'n') + "]\n";
}

// A header line starts with [ at its first byte and ends at the last ] before trailing blanks such
// as spaces, tabs, \r and \f. Its name is everything in between, with spaces kept. Text after the
// closing bracket, or anything before the opening one, means the line is not a header. A 1023-byte
// header line counts, while a 1024-byte one returns -1 and keeps only the headers found before it.
// Plain lines of any length are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnumSection,
    ::testing::Values(
        SectionCase{"mixed", "[general]\nkey=1\n[ net ]\n[a]b\n", 2, {"general", " net "}},
        SectionCase{"trailing_blanks_and_cr", "[lun] \t \r\nk=v\r\n", 1, {"lun"}},
        SectionCase{"empty_name", "[]\n", 1, {""}},
        SectionCase{"no_final_newline", "k=v\n[last]", 1, {"last"}},
        SectionCase{"indented_is_no_header", "  [x]\n#[y]\n;[z]\n", 0, {}},
        SectionCase{"last_bracket_closes", "[a]]\n[b] [c]\n", 2, {"a]", "b] [c"}},
        SectionCase{"form_feed_after_bracket", "[ff]\f\n", 1, {"ff"}},
        SectionCase{"empty_file", "", 0, {}},
        SectionCase{"longest_header", Header(1023), 1, {std::string(1020, 'n')}},
        SectionCase{"long_plain_line", "k=" + std::string(5000, 'v') + "\n[s]\n", 1, {"s"}},
        SectionCase{"over_long_header", "[first]\n" + Header(1024) + "[never]\n", -1, {"first"}},
        SectionCase{"over_long_without_newline", "[" + std::string(1100, 'n') + "]", -1, {}}),
    [](const ::testing::TestParamInfo<SectionCase> &param_info) {
        return std::string(param_info.param.name);
    });

// Three existing items plus forty headers give 43, with the headers appended in file order after
// them; the long names make the list grow, so its address changes.
TEST(EnumSectionList, CountIncludesExistingItemsAndGrows) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/lun.conf";
    std::string content;
    std::vector<std::string> expected = {"a", "b", "c"};
    for (int i = 0; i < 40; ++i) {
        expected.push_back("iSCSI_LUN_with_a_rather_long_name_" + std::to_string(i));
        content += "[" + expected.back() + "]\nuuid=" + std::to_string(i) + "\n";
    }
    WriteFile(path, content);
    vlibc::ListHolder list;
    for (const char *s : {"a", "b", "c"}) {
        ASSERT_GE(VLIBCListAppend(list.addr(), s), 0);
    }
    VLIBCStrList *before = list.get();
    EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), list.addr()), 43);
    EXPECT_NE(list.get(), before);
    EXPECT_EQ(Items(list.get()), expected);
}

// Each bad input returns -1 and records its code with the section enumerator's own source file
// name.
TEST(EnumSectionList, FailuresAreRecorded) {
    testsupport::TempDir dir;
    vlibc::ListHolder list;
    VLIBCStrList *null_list = nullptr;
    const std::string missing = dir.path() + "/missing.conf";
    struct Case {
        const char *name;
        const char *path;
        VLIBCStrList **list;
        int code;
    };
    for (const Case &c :
         {Case{"missing_file", missing.c_str(), list.addr(), VLIBC_ERR_OPEN},
          Case{"null_path", nullptr, list.addr(), VLIBC_ERR_BAD_PARAMETER},
          Case{"null_address", missing.c_str(), nullptr, VLIBC_ERR_BAD_PARAMETER},
          Case{"null_list", missing.c_str(), &null_list, VLIBC_ERR_BAD_PARAMETER}}) {
        SCOPED_TRACE(c.name);
        ClearRecord();
        EXPECT_EQ(VLIBCFileEnumSection(c.path, c.list), -1);
        EXPECT_EQ(VLIBCErrorCode(), c.code);
        EXPECT_STREQ(VLIBCErrorFileName(), "file_enum_section.cpp");
    }
}

// Only the first length bytes count. The first byte must be [, and after trailing whitespace is
// dropped the last must be ] at a later position. For example, "[a] \t\v\f\r\n" with length 9
// drops six blanks, leaves [a] and gives 1. A null line, or a length of zero or less, gives 0.
TEST(LineIsSection, DecidesByFirstAndLastNonBlankByte) {
    struct Case {
        const char *line;
        int length;
        int result;
    };
    const Case cases[] = {
        {nullptr, 0, 0},  {"", 0, 0},      {"[a]", 3, 1},
        {"[a]\n", 4, 1},  {"[]", 2, 1},    {"[a] \t\v\f\r\n", 9, 1},
        {"[a]b\n", 5, 0}, {"[a", 2, 0},    {"[", 1, 0},
        {" [a]", 4, 0},   {"a]", 2, 0},    {"[a]xyz", 3, 1},  // only `length` bytes count
        {"[a]", 2, 0},    {"[  \n", 4, 0},  // only blanks down to the opening bracket
        {"[a]", 0, 0},    {"[a]", -5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.line ? c.line : "(null)") << " / " << c.length);
        EXPECT_EQ(VLIBCFileLineIsSection(c.line, c.length), c.result);
    }
}

}  // namespace
