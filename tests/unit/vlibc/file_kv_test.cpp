/*
 * Unit tests for the vlibc key=value file helpers: trimming and splitting strings, matching a line
 * to a key, reading, setting and checking a key's value, replacing substrings across a file,
 * touching files and testing whether a path is a regular file. Most groups are value-parameterized
 * suites whose case tables give the input content, the arguments, the expected return, the error
 * record and the resulting file bytes. Each case writes its input into a fresh temporary directory
 * and calls the library. It then inspects the file and the sorted directory listing, so a leftover
 * temporary name fails the test. Tests that check the error record clear it first, so a record
 * left by an earlier call cannot pass for the one under test.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/temp_dir.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode so comparisons against expected content are byte for byte, including CR
// bytes.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the library under test opens it.
    std::ofstream(path, std::ios::binary) << content;
}

// Returns the sorted names so a test can compare against an exact vector; this is how the tests
// show that no temporary file is left next to the target.
std::vector<std::string> DirEntries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat so a symbolic link is described itself; a failing call records a non-fatal failure
// naming the path and returns the zeroed struct.
struct stat Stat(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Resets the library's error record to code 0 so a following VLIBCErrorCode check sees only what
// the next call sets.
void ClearErrorRecord() {
    VLIBCErrorSet(0, nullptr, 0);
}

// A directory under the build tree holding one file "conf".
class KvFileTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir_;
    // Initialized after dir_ because members are initialized in declaration order; the file itself
    // is not created here, so each test decides whether it exists.
    const std::string path_ = dir_.path() + "/conf";
};

// ---- String helpers -------------------------------------------------------------------

struct TrimCase {
    // name becomes the test-name suffix through the generator lambda given to
    // INSTANTIATE_TEST_SUITE_P.
    const char *name;
    const char *input;
    const char *output;
};

class TrimSpaceTest : public ::testing::TestWithParam<TrimCase> {};

// Each input is trimmed twice: in place with a null destination, and into a separate buffer while
// the source must stay unchanged. The return is the trimmed length; for example, ' "value" ' gives
// 5.
TEST_P(TrimSpaceTest, TrimsBlanksThenOnePairOfQuotesInPlaceAndIntoBuffer) {
    const TrimCase &c = GetParam();
    std::string in_place(c.input);
    EXPECT_EQ(VLIBCStrTrimSpace(in_place.data(), nullptr), static_cast<int>(strlen(c.output)));
    EXPECT_STREQ(in_place.c_str(), c.output);

    std::string source(c.input);
    // size+1 bytes is enough because trimming never lengthens the text; the 'Z' fill exposes a
    // missing terminator or a byte left unwritten.
    std::vector<char> out(source.size() + 1, 'Z');
    EXPECT_EQ(VLIBCStrTrimSpace(source.data(), out.data()), static_cast<int>(strlen(c.output)));
    EXPECT_STREQ(out.data(), c.output);
    EXPECT_EQ(source, c.input);
}

// Blanks are space, tab, CR and LF. After they are removed, at most one pair of double quotes is
// stripped, and only when both ends have one. So '""x""' loses just the outer pair, while a lone
// quote, an unbalanced quote and single quotes all stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpaceTest,
    ::testing::Values(TrimCase{"Plain", "key", "key"},
                      TrimCase{"AllBlankKinds", " \t\r\nkey \t\r\n", "key"},
                      TrimCase{"OnlyBlanks", " \t \r\n", ""}, TrimCase{"Empty", "", ""},
                      TrimCase{"QuotesRemoved", " \"value\" ", "value"},
                      TrimCase{"BlanksInsideQuotesKept", "\" a \"", " a "},
                      TrimCase{"OnlyOnePair", "\"\"x\"\"", "\"x\""},
                      TrimCase{"EmptyQuotes", "\"\"", ""}, TrimCase{"LoneQuoteKept", "\"", "\""},
                      TrimCase{"UnbalancedQuoteKept", "\"abc", "\"abc"},
                      TrimCase{"SingleQuotesKept", "'x'", "'x'"},
                      TrimCase{"InnerQuotesAndBackslashKept", "a\"b\\c", "a\"b\\c"},
                      TrimCase{"BlanksInsideKept", "a  b", "a  b"}),
    [](const auto &tc) { return std::string(tc.param.name); });

// A destination inside the source other than its start is refused, even when it points at the
// terminating zero, and the text is left untouched.
TEST(TrimSpace, RejectsNullSourceAndDestinationInsideSource) {
    ClearErrorRecord();
    EXPECT_EQ(VLIBCStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);

    char text[] = "  abc  ";
    ClearErrorRecord();
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    ClearErrorRecord();
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + strlen(text)), -1);  // the terminating zero
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(text, "  abc  ");
    // The same buffer is the in-place form.
    EXPECT_EQ(VLIBCStrTrimSpace(text, text), 3);
    EXPECT_STREQ(text, "abc");
}

// Unlike standard strsep, empty tokens between adjacent delimiters are skipped rather than
// returned: '==a=,b,,==c=' with delimiters '=' and ',' yields a, b, c and then null.
TEST(StrSep, SkipsEmptyTokensAndStopsAtTheEnd) {
    char text[] = "==a=,b,,==c=";
    char *cursor = text;
    std::vector<std::string> tokens;
    while (char *token = VLIBCStrSep(&cursor, "=,")) {
        tokens.emplace_back(token);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
    // Once the text is exhausted, further calls keep returning null.
    EXPECT_EQ(VLIBCStrSep(&cursor, "="), nullptr);

    char only[] = "===";
    cursor = only;
    // An all-delimiter string has no token. A null cursor pointer, a null *cursor and null
    // delimiters also all give null.
    EXPECT_EQ(VLIBCStrSep(&cursor, "="), nullptr);
    EXPECT_EQ(VLIBCStrSep(nullptr, "="), nullptr);
    cursor = nullptr;
    EXPECT_EQ(VLIBCStrSep(&cursor, "="), nullptr);
    cursor = only;
    EXPECT_EQ(VLIBCStrSep(&cursor, nullptr), nullptr);
}

// ---- Line matching --------------------------------------------------------------------

struct MatchCase {
    const char *name;
    const char *line;
    const char *key;
    // 1 when the line's key equals key, 0 otherwise.
    int expected;
};

class LineKeyMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Per the cases, the key is the text before the '=' that follows any leading '=' characters,
// trimmed like VLIBCStrTrimSpace, and it must equal key exactly and case-sensitively. The line is
// passed as const and checked unchanged afterwards.
TEST_P(LineKeyMatchTest, MatchesTrimmedKeyExactly) {
    const MatchCase &c = GetParam();
    const std::string line(c.line);
    EXPECT_EQ(VLIBCFileLineKeyMatch(line.c_str(), c.key), c.expected);
    EXPECT_EQ(line, c.line) << "the caller's line must not be modified";
}

// A line whose first byte is '#' or ';' never matches, even against a key that spells the comment.
// With leading blanks it is an ordinary key, so '  #key=1' matches '#key'. Section headers get no
// special treatment.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineKeyMatchTest,
    ::testing::Values(MatchCase{"Assignment", "key=1\n", "key", 1},
                      MatchCase{"BlanksAndQuotes", " \"key\" = \"1\"\r\n", "key", 1},
                      MatchCase{"LeadingEqualsSkipped", "==key=1", "key", 1},
                      MatchCase{"BareKey", "key\n", "key", 1},
                      MatchCase{"HashComment", "# key=1\n", "# key", 0},
                      MatchCase{"HashCommentNoBlank", "#key=1\n", "#key", 0},
                      MatchCase{"SemicolonComment", ";key=1\n", ";key", 0},
                      MatchCase{"IndentedHashIsAKey", "  #key=1\n", "#key", 1},
                      MatchCase{"CaseSensitive", "Key=1\n", "key", 0},
                      MatchCase{"LongerKey", "keyx=1\n", "key", 0},
                      MatchCase{"KeyIsPrefixOfOther", "ke=1\n", "key", 0},
                      MatchCase{"ValueIsNotKey", "other=key\n", "key", 0},
                      MatchCase{"SectionHeaderIsPlainLine", "[key]\n", "[key]", 1}),
    [](const auto &tc) { return std::string(tc.param.name); });

// A null line or key is a non-match (0), not -1, yet it still records a bad parameter.
TEST(LineKeyMatch, NullArgumentsDoNotMatch) {
    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileLineKeyMatch("key=1", nullptr), 0);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
}

// ---- Reading --------------------------------------------------------------------------

struct GetCase {
    const char *name;
    std::string content;
    const char *key;
    int size;  // buffer size; 0 with no_buffer asks for the length only
    // When true, a null buffer is passed instead of buf.
    bool no_buffer;
    // Expected return: value length plus one on success, 0 when the key or its value is absent, -1
    // on error.
    int result;
    std::string value;  // expected buffer content when result > 0 and a buffer was given
    int code;           // expected record after a failure or a missing value
};

class GetKeyValueTest : public ::testing::TestWithParam<GetCase> {
  protected:
    testsupport::TempDir dir_;
};

// Reads with flags 0. On success the text must match and no record be set. Otherwise the record
// must match and no byte of the buffer may change, so a failed or too-small read never writes a
// partial value.
TEST_P(GetKeyValueTest, ReadsFirstAssignment) {
    const GetCase &c = GetParam();
    const std::string path = dir_.path() + "/conf";
    WriteFile(path, c.content);
    // The extra guard byte would catch a write past size, and size 0 still gets a valid pointer.
    std::vector<char> buf(static_cast<size_t>(c.size) + 1, 'Z');  // one guard byte

    ClearErrorRecord();
    const int result =
        VLIBCFileGetKeyValue(path.c_str(), c.key, c.no_buffer ? nullptr : buf.data(), c.size, 0);
    EXPECT_EQ(result, c.result);
    if (result > 0 && !c.no_buffer) {
        EXPECT_EQ(std::string(buf.data()), c.value);
        EXPECT_EQ(VLIBCErrorCode(), 0);
    } else {
        EXPECT_EQ(VLIBCErrorCode(), c.code);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char b) { return b == 'Z'; }))
            << "buffer changed";
    }
}

// 200000 bytes, used to check that neither a value nor a skipped line is limited to some fixed
// buffer length.
const std::string kLongValue(200000, 'v');

// Five characters need six bytes, so size 5 fails with VALUE_TOO_LONG while a null buffer with
// size 0 returns the 6 needed. 'key=' and a bare 'key' give 0 with NOT_FOUND, but 'key= ' and
// 'key=""' give an empty value returning 1. The first matching line decides even when it has no
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetKeyValueTest,
    ::testing::Values(
        GetCase{"Plain", "a=1\nkey=value\n", "key", 64, false, 6, "value", 0},
        GetCase{"EqualsInValue", "url=a=b\n", "url", 64, false, 4, "a=b", 0},
        GetCase{"ValueStartsWithEquals", "key==x\n", "key", 64, false, 3, "=x", 0},
        GetCase{"QuotedWithBlanks", " \"key\" = \"value\" \r\n", "key", 64, false, 6, "value", 0},
        GetCase{"BlanksInsideQuotesKept", "key=\" a \"\n", "key", 64, false, 4, " a ", 0},
        GetCase{"InnerQuotesKept", "key=say \"hi\"\n", "key", 64, false, 9, "say \"hi\"", 0},
        GetCase{"CommentsSkipped", "# key=1\n;key=2\nkey=3\n", "key", 64, false, 2, "3", 0},
        GetCase{"IndentedHashIsKey", "  #key=1\n", "#key", 64, false, 2, "1", 0},
        GetCase{"FirstAssignmentWins", "key=1\nkey=2\n", "key", 64, false, 2, "1", 0},
        GetCase{"SectionsIgnored", "[one]\nx=1\n[two]\nkey=2\n", "key", 64, false, 2, "2", 0},
        GetCase{"NoTrailingNewline", "a=1\nkey=last", "key", 64, false, 5, "last", 0},
        GetCase{"EmptyQuotedValue", "key=\"\"\n", "key", 64, false, 1, "", 0},
        GetCase{"BlankValue", "key= \n", "key", 64, false, 1, "", 0},
        GetCase{"NoValue", "key=\n", "key", 64, false, 0, "", VLIBC_ERR_NOT_FOUND},
        GetCase{"NoValueAtEndOfFile", "key=", "key", 64, false, 0, "", VLIBC_ERR_NOT_FOUND},
        GetCase{"BareKeyHasNoValue", "key\n", "key", 64, false, 0, "", VLIBC_ERR_NOT_FOUND},
        GetCase{"FirstMatchDecidesEvenWithoutValue", "key\nkey=2\n", "key", 64, false, 0, "",
                VLIBC_ERR_NOT_FOUND},
        GetCase{"KeyAbsent", "other=1\nKEY=1\n", "key", 64, false, 0, "", VLIBC_ERR_NOT_FOUND},
        GetCase{"EmptyFile", "", "key", 64, false, 0, "", VLIBC_ERR_NOT_FOUND},
        GetCase{"FiveCharsIntoFiveBytes", "key=12345\n", "key", 5, false, -1, "",
                VLIBC_ERR_VALUE_TOO_LONG},
        GetCase{"FiveCharsIntoSixBytes", "key=12345\n", "key", 6, false, 6, "12345", 0},
        GetCase{"BufferOfSizeZero", "key=1\n", "key", 0, false, -1, "", VLIBC_ERR_VALUE_TOO_LONG},
        GetCase{"LengthOnly", "key=12345\n", "key", 0, true, 6, "", 0},
        GetCase{"LongLineBeforeKey", "#" + std::string(100000, 'c') + "\nkey=1\n", "key", 64, false,
                2, "1", 0},
        GetCase{"LongValue", "key=" + kLongValue + "\n", "key", 200001, false, 200001, kLongValue,
                0}),
    [](const auto &tc) { return std::string(tc.param.name); });

// Each bad call returns -1 with its own record: a null path, key or buffer and negative flags are
// bad parameters, and a missing file fails to open.
TEST_F(KvFileTest, GetKeyValueRejectsBadArgumentsMissingFileAndUnreadableFile) {
    WriteFile(path_, "key=1\n");
    char buf[8];
    struct Bad {
        const char *path;
        const char *key;
        char *buf;
        int size;
        int flags;
        int code;
    };
    const std::string missing = dir_.path() + "/missing";
    for (const Bad &b : {Bad{nullptr, "key", buf, 8, 0, VLIBC_ERR_BAD_PARAMETER},
                         Bad{path_.c_str(), nullptr, buf, 8, 0, VLIBC_ERR_BAD_PARAMETER},
                         Bad{path_.c_str(), "key", buf, 8, -1, VLIBC_ERR_BAD_PARAMETER},
                         Bad{path_.c_str(), "key", nullptr, 8, 0, VLIBC_ERR_BAD_PARAMETER},
                         Bad{missing.c_str(), "key", buf, 8, 0, VLIBC_ERR_OPEN},
                         // A directory opens but its read fails: an error, not "no such key".
                         Bad{dir_.path().c_str(), "key", buf, 8, 0, VLIBC_ERR_READ}}) {
        ClearErrorRecord();
        EXPECT_EQ(VLIBCFileGetKeyValue(b.path, b.key, b.buf, b.size, b.flags), -1);
        EXPECT_EQ(VLIBCErrorCode(), b.code);
    }
}

// ---- Setting --------------------------------------------------------------------------

struct SetCase {
    const char *name;
    // The file is written only when this holds a value, so nullopt tests creation.
    std::optional<std::string> before;  // nullopt: no file
    const char *key;
    const char *value;
    // nullptr uses the default line shape, which the cases show as key=value followed by a
    // newline; otherwise a format applied to key then value, such as '%s="%s"\n'.
    const char *format;
    std::string after;
};

class SetKeyValueTest : public ::testing::TestWithParam<SetCase> {
  protected:
    testsupport::TempDir dir_;
};

// Setting returns 1. The file must then equal after byte for byte, the directory must hold only
// 'conf', and reading the key back must give the value just set.
TEST_P(SetKeyValueTest, RewritesFile) {
    const SetCase &c = GetParam();
    const std::string path = dir_.path() + "/conf";
    if (c.before) {
        WriteFile(path, *c.before);
    }
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(ReadAll(path), c.after);
    EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"conf"});

    // What was written reads back.
    char buf[64];
    // 64 bytes holds every value in the case table plus its terminator.
    ASSERT_GT(VLIBCFileGetKeyValue(path.c_str(), c.key, buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, c.value);
}

// A comment line of over 150000 bytes, placed on both sides of the key, checks that long lines are
// copied through intact.
const std::string kLongLine = "#" + std::string(150000, 'x') + "\n";

// A missing or empty file gets just 'key=v\n', and an unterminated last line gets a newline before
// the append. The first matching line is rewritten in the chosen format and later matching lines
// are dropped. All other lines, including comments, blanks and odd spacing, stay byte for byte,
// and a matched last line without a newline gains one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetKeyValueTest,
    ::testing::Values(
        SetCase{"MissingFileCreated", std::nullopt, "key", "v", nullptr, "key=v\n"},
        SetCase{"EmptyFileNoLeadingNewline", "", "key", "v", nullptr, "key=v\n"},
        SetCase{"AppendedAfterNewline", "a=1\n", "key", "v", nullptr, "a=1\nkey=v\n"},
        SetCase{"NewlineAddedBeforeAppend", "a=1", "key", "v", nullptr, "a=1\nkey=v\n"},
        SetCase{"ReplacedInPlaceLaterDuplicatesDropped", "key=1\nb=2\nkey=2\nc=3\n", "key", "3",
                nullptr, "key=3\nb=2\nc=3\n"},
        SetCase{"QuotedFormat", "x=1\nkey=\"old\"\n", "key", "new", "%s=\"%s\"\n",
                "x=1\nkey=\"new\"\n"},
        SetCase{"QuotedFormatCreates", std::nullopt, "extramsg", "a b", "%s=\"%s\"\n",
                "extramsg=\"a b\"\n"},
        SetCase{"CommentsAndOtherLinesKeptByteForByte",
                "# key=0\n;key=0\n  a = \"q\" \r\n[sec]\n\nkey = \"1\"\nz", "key", "v", nullptr,
                "# key=0\n;key=0\n  a = \"q\" \r\n[sec]\n\nkey=v\nz"},
        SetCase{"MatchOnLastLineWithoutNewline", "a=1\nkey=1", "key", "v", nullptr, "a=1\nkey=v\n"},
        SetCase{"LongLinesKept", kLongLine + "key=1\n" + kLongLine, "key", "2", nullptr,
                kLongLine + "key=2\n" + kLongLine}),
    [](const auto &tc) { return std::string(tc.param.name); });

// Bad arguments fail before anything is created, and a directory given as the path is an open
// failure.
TEST_F(KvFileTest, SetKeyValueRejectsBadArgumentsAndDirectory) {
    for (const auto &[path, key, value] :
         {std::tuple<const char *, const char *, const char *>{nullptr, "k", "v"},
          {path_.c_str(), nullptr, "v"},
          {path_.c_str(), "k", nullptr}}) {
        ClearErrorRecord();
        EXPECT_EQ(VLIBCFileSetKeyValue(path, key, value, nullptr), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_FALSE(fs::exists(path_));

    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileSetKeyValue(dir_.path().c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
}

// A path that is a symbolic link is refused at open, whether it points at a file or nowhere. The
// target keeps its content, the link stays a link, and a dangling link's target is not created.
TEST_F(KvFileTest, SetKeyValueNeverWritesThroughALink) {
    // A link to an existing file: neither the target nor the link changes.
    const std::string target = dir_.path() + "/target";
    WriteFile(target, "key=1\n");
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileSetKeyValue(path_.c_str(), "key", "2", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
    EXPECT_EQ(ReadAll(target), "key=1\n");
    EXPECT_TRUE(fs::is_symlink(path_));

    // A dangling link: its target is not created.
    const std::string dangling = dir_.path() + "/dangling";
    const std::string nowhere = dir_.path() + "/nowhere";
    ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);
    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileSetKeyValue(dangling.c_str(), "key", "2", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
    EXPECT_FALSE(fs::exists(nowhere));
}

// ---- Checking -------------------------------------------------------------------------

struct CheckCase {
    const char *name;
    // nullopt means no file is written.
    std::optional<std::string> content;
    std::string expected;
    int result;  // with fallback 7
};

class CheckKeyValueTest : public ::testing::TestWithParam<CheckCase> {
  protected:
    testsupport::TempDir dir_;
};

// Reads key and compares it with expected without regard to case. It returns 1 if equal and 0 if
// different or if the read fails, and it returns the fallback 7 only when the file lacks the key
// or its value. A missing file counts as a failure, so it gives 0, not the fallback.
TEST_P(CheckKeyValueTest, ComparesIgnoringCase) {
    const CheckCase &c = GetParam();
    const std::string path = dir_.path() + "/conf";
    if (c.content) {
        WriteFile(path, *c.content);
    }
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "key", c.expected.c_str(), 7), c.result);
}

// A 511-character value still compares equal against its upper-case form, while a 512-character
// value gives 0 rather than the fallback.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckKeyValueTest,
    ::testing::Values(CheckCase{"Equal", "key=yes\n", "yes", 1},
                      CheckCase{"UpperCaseInFile", "key=YES\n", "yes", 1},
                      CheckCase{"QuotedMixedCase", "key=\"yEs\"\n", "YES", 1},
                      CheckCase{"Different", "key=no\n", "yes", 0},
                      CheckCase{"PrefixIsNotEqual", "key=yes please\n", "yes", 0},
                      CheckCase{"MissingFileIsNotFallback", std::nullopt, "yes", 0},
                      CheckCase{"MissingKeyGivesFallback", "other=yes\n", "yes", 7},
                      CheckCase{"NoValueGivesFallback", "key=\n", "yes", 7},
                      CheckCase{"EmptyValueEqualsEmpty", "key=\"\"\n", "", 1},
                      CheckCase{"Longest511", "key=" + std::string(511, 'a') + "\n",
                                std::string(511, 'A'), 1},
                      CheckCase{"TooLong512", "key=" + std::string(512, 'a') + "\n", "a", 0}),
    [](const auto &tc) { return std::string(tc.param.name); });

// Null arguments return 0, not the fallback 7, and record a bad parameter.
TEST(CheckKeyValue, NullArgumentsGiveZero) {
    for (const auto &[path, key, expected] :
         {std::tuple<const char *, const char *, const char *>{nullptr, "k", "v"},
          {"/nonexistent", nullptr, "v"},
          {"/nonexistent", "k", nullptr}}) {
        ClearErrorRecord();
        EXPECT_EQ(VLIBCFileCheckKeyValue(path, key, expected, 7), 0);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

// ---- Replacing ------------------------------------------------------------------------

struct ReplaceCase {
    const char *name;
    std::string before;
    const char *from;
    const char *to;
    // Number of replacements the call must return.
    int count;
    std::string after;
};

class ReplaceSubStrTest : public ::testing::TestWithParam<ReplaceCase> {
  protected:
    testsupport::TempDir dir_;
};

// Every non-overlapping occurrence of from is replaced left to right, the returned count matches,
// and the file is rewritten with no temporary name left next to it.
TEST_P(ReplaceSubStrTest, ReplacesEveryOccurrence) {
    const ReplaceCase &c = GetParam();
    const std::string path = dir_.path() + "/conf";
    WriteFile(path, c.before);
    EXPECT_EQ(VLIBCFileReplaceSubStr(path.c_str(), c.from, c.to), c.count);
    EXPECT_EQ(ReadAll(path), c.after);
    EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"conf"});
}

// 'aaaaa' with 'aa' matches at offsets 0 and 2, leaving the last 'a' to give 'bba'. Replacing 'ab'
// by 'abab' counts 1 because the scan resumes after the inserted text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceSubStrTest,
    ::testing::Values(ReplaceCase{"TwoLines", "unit=1\nx\nunit=1\n", "unit=1", "unit=0", 2,
                                  "unit=0\nx\nunit=0\n"},
                      ReplaceCase{"SeveralInOneLine", "a unit=1 b unit=1 c", "unit=1", "unit=0", 2,
                                  "a unit=0 b unit=0 c"},
                      ReplaceCase{"NoOverlap", "aaaaa\n", "aa", "b", 2, "bba\n"},
                      ReplaceCase{"InsertedTextNotSearched", "ab\n", "ab", "abab", 1, "abab\n"},
                      ReplaceCase{"ToEmpty", "grub.oldmodel x\n", "grub.oldmodel", "", 1, " x\n"},
                      ReplaceCase{"LongerReplacement", "a=grub.oldmodel\n", "grub.oldmodel",
                                  "stage2", 1, "a=stage2\n"},
                      ReplaceCase{"LongLine",
                                  std::string(100000, 'x') + "unit=1" + std::string(100000, 'y'),
                                  "unit=1", "unit=0", 1,
                                  std::string(100000, 'x') + "unit=0" + std::string(100000, 'y')}),
    [](const auto &tc) { return std::string(tc.param.name); });

// Zero matches returns 0 with NOT_FOUND and must not rewrite the file. The inode and both the
// modification and change times stay the same, so no rename or write happened.
TEST_F(KvFileTest, ReplaceSubStrWithoutMatchLeavesFileAndTimesAlone) {
    WriteFile(path_, "unit=0\n");
    const struct stat before = Stat(path_);
    ::usleep(20000);  // a rewrite would show in the change time
    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileReplaceSubStr(path_.c_str(), "unit=1", "unit=0"), 0);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_NOT_FOUND);
    const struct stat after = Stat(path_);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(ReadAll(path_), "unit=0\n");
    EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"conf"});
}

// An empty from is a bad parameter, while a missing file and a directory both fail to open. The
// real file keeps its content through every rejected call.
TEST_F(KvFileTest, ReplaceSubStrRejectsBadArgumentsMissingFileAndDirectory) {
    WriteFile(path_, "abc\n");
    const std::string missing = dir_.path() + "/missing";
    struct Bad {
        const char *path;
        const char *from;
        const char *to;
        int code;
    };
    for (const Bad &b : {Bad{nullptr, "a", "b", VLIBC_ERR_BAD_PARAMETER},
                         Bad{path_.c_str(), nullptr, "b", VLIBC_ERR_BAD_PARAMETER},
                         Bad{path_.c_str(), "a", nullptr, VLIBC_ERR_BAD_PARAMETER},
                         Bad{path_.c_str(), "", "b", VLIBC_ERR_BAD_PARAMETER},
                         Bad{missing.c_str(), "a", "b", VLIBC_ERR_OPEN},
                         Bad{dir_.path().c_str(), "a", "b", VLIBC_ERR_OPEN}}) {
        ClearErrorRecord();
        EXPECT_EQ(VLIBCFileReplaceSubStr(b.path, b.from, b.to), -1);
        EXPECT_EQ(VLIBCErrorCode(), b.code);
    }
    EXPECT_EQ(ReadAll(path_), "abc\n");
}

// ---- Both rewriters -------------------------------------------------------------------

struct Rewriter {
    const char *name;
    std::function<int(const char *path)> rewrite;  // changes "key=1" to "key=2"
};

class RewriterTest : public ::testing::TestWithParam<Rewriter> {};

// Needs root to chown the file to ids other than the caller's. Both rewriters must produce a new
// inode, that is a copy renamed into place, that carries the old owner, group and full mode,
// including the set-user-ID and set-group-ID bits. Only 'conf' may remain in the directory.
TEST_P(RewriterTest, KeepsOwnerGroupAndModeAndReplacesTheFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file away needs root";
    }
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/conf";
    WriteFile(path, "a=0\nkey=1\n");
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(path.c_str(), 06741), 0);  // set-id bits survive too
    const struct stat before = Stat(path);

    EXPECT_GT(GetParam().rewrite(path.c_str()), 0);
    const struct stat after = Stat(path);
    EXPECT_EQ(ReadAll(path), "a=0\nkey=2\n");
    EXPECT_NE(after.st_ino, before.st_ino) << "expected a new file renamed into place";
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 06741u);
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"conf"});
}

// Failures after the temporary file exists: the old file stays and the temporary name goes.
TEST_P(RewriterTest, FailedRewriteLeavesFileAndNoTemporary) {
    // Both failure scenarios run inside testsupport::RunInPrivateRoot with the directories small
    // and busy, and its result must be true.
    const Rewriter rewriter = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"small", "busy"}, [&] {
        // No room for the copy on a tiny filesystem.
        ASSERT_EQ(::mount("tmpfs", "/small", "tmpfs", 0, "size=64k"), 0) << strerror(errno);
        // The file of about 40 KB fits in a 64k tmpfs alone, but a full second copy does not. So
        // writing the temporary fails with WRITE, the original stays intact and the partial
        // temporary is removed.
        const std::string big = "key=1\n" + std::string(40000, '#') + "\n";
        WriteFile("/small/conf", big);
        ASSERT_EQ(ReadAll("/small/conf"), big);
        ClearErrorRecord();
        EXPECT_EQ(rewriter.rewrite("/small/conf"), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_WRITE);
        EXPECT_EQ(ReadAll("/small/conf"), big);
        EXPECT_EQ(DirEntries("/small"), std::vector<std::string>{"conf"});

        // The rename fails on a mount point.
        WriteFile("/busy/conf", "key=1\n");
        // Bind-mounting the file onto itself makes it a mount point, so renaming over it fails
        // only after the temporary is fully written. The result is RENAME and the temporary is
        // removed.
        ASSERT_EQ(::mount("/busy/conf", "/busy/conf", nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        ClearErrorRecord();
        EXPECT_EQ(rewriter.rewrite("/busy/conf"), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_RENAME);
        EXPECT_EQ(ReadAll("/busy/conf"), "key=1\n");
        EXPECT_EQ(DirEntries("/busy"), std::vector<std::string>{"conf"});
    }));
}

// Both rewriters turn 'key=1' into 'key=2', so the same expectations on ownership, mode and
// failure cleanup apply to each.
INSTANTIATE_TEST_SUITE_P(
    Both, RewriterTest,
    ::testing::Values(
        Rewriter{"SetKeyValue",
                 [](const char *path) { return VLIBCFileSetKeyValue(path, "key", "2", nullptr); }},
        Rewriter{"ReplaceSubStr",
                 [](const char *path) { return VLIBCFileReplaceSubStr(path, "key=1", "key=2"); }}),
    [](const auto &tc) { return std::string(tc.param.name); });

// ---- Touch and regular files ----------------------------------------------------------

TEST_F(KvFileTest, TouchCreatesMissingFileAndLeavesExistingOneAlone) {
    // A missing file is created empty and the call returns 0.
    EXPECT_EQ(VLIBCFileTouch(path_.c_str()), 0);
    EXPECT_TRUE(fs::is_regular_file(path_));
    EXPECT_EQ(fs::file_size(path_), 0u);

    WriteFile(path_, "content");
    const struct stat before = Stat(path_);
    ::usleep(20000);
    // The 20 ms pause would make any write show in the modification time, which must stay
    // unchanged along with the content.
    EXPECT_EQ(VLIBCFileTouch(path_.c_str()), 0);
    const struct stat after = Stat(path_);
    EXPECT_EQ(ReadAll(path_), "content");
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(KvFileTest, TouchFailsOnDirectoryNullAndLinks) {
    // A directory gives -1 and stays a directory.
    EXPECT_EQ(VLIBCFileTouch(dir_.path().c_str()), -1);
    EXPECT_TRUE(fs::is_directory(dir_.path()));

    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);

    // A dangling link is not followed to create its target.
    const std::string nowhere = dir_.path() + "/nowhere";
    ASSERT_EQ(::symlink(nowhere.c_str(), path_.c_str()), 0);
    EXPECT_EQ(VLIBCFileTouch(path_.c_str()), -1);
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_TRUE(fs::is_symlink(path_));

    // A link to a regular file already is one: nothing is written.
    const std::string link = dir_.path() + "/link";
    const std::string target = dir_.path() + "/target";
    WriteFile(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // A link to a regular file counts as success without writing to the target.
    EXPECT_EQ(VLIBCFileTouch(link.c_str()), 0);
    EXPECT_EQ(ReadAll(target), "kept");

    // A FIFO without a reader is refused at once, not waited on.
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EQ(VLIBCFileTouch(fifo.c_str()), -1);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(KvFileTest, IsRegularFollowsLinks) {
    WriteFile(path_, "x");
    const std::string link = dir_.path() + "/link";
    const std::string dirlink = dir_.path() + "/dirlink";
    const std::string dangling = dir_.path() + "/dangling";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(dir_.path().c_str(), dirlink.c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
    // The record is cleared once before all these calls: none of these 'no' answers, including the
    // null path, may set a record.
    ClearErrorRecord();
    EXPECT_EQ(VLIBCFileIsRegular(path_.c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(link.c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(dir_.path().c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(dirlink.c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(dangling.c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular((dir_.path() + "/missing").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
    EXPECT_EQ(VLIBCErrorCode(), 0) << "no record for a plain no";
}

// ---- Log lines ------------------------------------------------------------------------

TEST(KvFileLog, FailuresAreLoggedWithTheirUnitAndRecord) {
    // Three failing calls are each logged once. A check on a missing file logs the failed read at
    // debug level with the key and the inner record in brackets. A directory touch logs an error
    // with the errno text, and a null touch logs bad parameters. The patterns accept any source
    // line number.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc"}, [] {
        testsupport::SyslogCapture log;
        EXPECT_EQ(VLIBCFileCheckKeyValue("/etc/missing", "support_x", "yes", 1), 0);
        EXPECT_EQ(VLIBCFileTouch("/etc"), -1);
        EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
        const auto lines = log.Take();
        // Exactly three lines: nothing else is logged for these calls.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_DEBUG);
        EXPECT_TRUE(std::regex_match(lines[0].text,
                                     std::regex(R"(file_check_key_value\.cpp:\d+ )"
                                                R"(VLIBCFileGetKeyValue\(support_x\) failed )"
                                                R"(\[0x0900 file_get_key_value\.cpp:\d+\])")))
            << lines[0].text;
        EXPECT_EQ(lines[1].priority, LOG_USER | LOG_ERR);
        EXPECT_TRUE(std::regex_match(
            lines[1].text,
            std::regex(R"(file_touch\.cpp:\d+ file exist: /etc, errno=Is a directory)")))
            << lines[1].text;
        EXPECT_TRUE(
            std::regex_match(lines[2].text, std::regex(R"(file_touch\.cpp:\d+ Bad parameters)")))
            << lines[2].text;
    }));
}

}  // namespace
