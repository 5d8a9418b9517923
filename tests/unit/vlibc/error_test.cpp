/*
 * Tests vlibc's per-thread error record and VLIBCErrorLogSet, which appends a line of text to a
 * log file; Bracket renders the record with VLIBC_ERR_FMT and VLIBC_ERR_ARGS, the form the tests
 * compare against.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"
#include "vlibc/vlibc_log.h"

namespace {

std::string Bracket() {
    char buf[128];
    // snprintf cuts the text at 127 bytes plus the terminator, far more than any expected record
    // needs.
    std::snprintf(buf, sizeof buf, VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return buf;
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ErrorRecord, EmptyBeforeFirstFailureInThread) {
    std::string text;
    std::thread([&] { text = Bracket(); }).join();
    EXPECT_EQ(text, "[0x0000 :0]");
}

TEST(ErrorRecord, KeepsLastFailureAndPrintsUpperCaseFourDigits) {
    VLIBCErrorSet(VLIBC_ERR_BAD_PARAMETER, "file_touch.cpp", 12);
    EXPECT_EQ(Bracket(), "[0x0D00 file_touch.cpp:12]");
    // A later success does not clear it.
    ASSERT_EQ(VLIBCErrorLogSet("/dev/null", "x"), 0);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorFile(), "file_touch.cpp");
    EXPECT_EQ(VLIBCErrorLine(), 12);
}

TEST(ErrorRecord, IsPerThread) {
    VLIBCErrorSet(VLIBC_ERR_READ, "a.cpp", 1);
    // The other thread's failure goes only to its own record.
    std::thread([] { VLIBCErrorSet(VLIBC_ERR_WRITE, "b.cpp", 2); }).join();
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_READ);
}

TEST(ErrorLogSet, AppendsAfterLastByteWithoutAddingMissingNewline) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/log";
    {
        std::ofstream(path) << "partial";
    }
    ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), "line one"), 0);
    ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), "line two"), 0);
    // The first text is joined to partial because no newline is inserted before appending, while
    // each call ends its own text with one.
    EXPECT_EQ(ReadAll(path), "partialline one\nline two\n");
}

TEST(ErrorLogSet, BadArgumentsAndUnopenablePath) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/log";
    EXPECT_EQ(VLIBCErrorLogSet(path.c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    struct stat st;
    // The arguments are checked before the file is opened, so a null text leaves no file behind.
    EXPECT_NE(stat(path.c_str(), &st), 0) << "a null text must not create the file";
    EXPECT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);

    const std::string missing = dir.path() + "/no/such/dir/log";
    // A path under missing directories cannot be opened, and the record names error_log_set.cpp as
    // the source.
    EXPECT_EQ(VLIBCErrorLogSet(missing.c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
    EXPECT_STREQ(VLIBCErrorFile(), "error_log_set.cpp");
}

}  // namespace
