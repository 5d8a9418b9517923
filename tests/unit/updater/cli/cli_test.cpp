/*
 * Exercises the updater's command-line stage: UPDTParseArgs filling UPDTRunSettings or ending the
 * run itself, UPDTJobSelect picking one job from the settings, UPDTModeDetect, and the derivation
 * and entering of the patch directory from argv[0]. Parse cases start from defaults built for a
 * given eMMC flag, apply the options, and compare a text rendering of the result with the same
 * defaults edited by the case's own function. Tests that touch the file system run inside
 * testsupport::RunInPrivateRoot with the listed directories made, so /patch, /initrd and the
 * progress file live in that root and chdir("/") goes to its top.
 */
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/private_root.h"
#include "tests/unit/updater/test_files.h"
#include "updater/cli/cli.h"
#include "updater/report/report.h"
#include "updater/result.h"
#include "updater/run/run.h"
#include "updater/settings.h"

namespace {

using updater_test::ReadAll;

// Shared argv[0] for the parse tests; -p copies it into programPath, and its directory is what the
// first PatchDir case derives.
constexpr const char *kArgv0 = "/volume1/upd@te/updater";

// Only the fields printed here are compared, so emmcBoot, networkInstall and patchDir never cause
// a mismatch; argv0 is checked on its own. The flags come out as one digit each in the order
// listed, so "flags=1000000000" would mean only groupUpdate is set.
std::string Describe(const UPDTRunSettings &s) {
    std::ostringstream out;
    out << "target=[" << s.targetVolume << "] lang=[" << s.language << "] prog=[" << s.programPath
        << "] recover=[" << s.recoverRoot << "] flags=" << s.groupUpdate << s.smallUpdate
        << s.unpackAlways << s.imageBackup << s.finishLetterS << s.checksOnly << s.runPreHooks
        << s.runPostHooks << s.diskCheck << s.recoverCheck;
    return out.str();
}

// argv as getopt wants it: writable words ending with a null.
class Argv {
  public:
    // Every word is copied into words_ before any pointer is taken, because a later push_back
    // could reallocate the vector and leave earlier data() pointers dangling; the copies also give
    // getopt writable strings.
    Argv(const std::string &argv0, const std::vector<std::string> &args) {
        words_.push_back(argv0);
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string &w : words_) {
            ptrs_.push_back(w.data());
        }
        // getopt expects argv[argc] to be a null pointer.
        ptrs_.push_back(nullptr);
    }
    // Counts the words only, not the trailing null.
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

// The struct is zero-filled first so fields that UPDTSettingsDefaults leaves alone are zero, and
// emmcBoot is set before the call so the defaults see it.
UPDTRunSettings Defaults(bool emmc = false) {
    UPDTRunSettings s{};
    s.emmcBoot = emmc;
    UPDTSettingsDefaults(s);
    return s;
}

struct ParseCase {
    std::string name;
    std::vector<std::string> args;
    bool emmc;
    void (*edit)(UPDTRunSettings &);  // turns the defaults into the expected settings
};

// k31 is the longest value the -v and -a cases accept; k32 is one longer and is refused in
// kEndCases.
const std::string k31(31, 'v');
const std::string k32(32, 'v');

// The eMMC cases pin down order: -g on eMMC replaces the target with /tmp even after -v, while a
// -v that comes after -g wins.
const std::vector<ParseCase> kParseCases = {
    {"NoOptions", {}, false, [](UPDTRunSettings &) {}},
    {"Volume",
     {"-v", "/volume2"},
     false,
     [](UPDTRunSettings &s) { std::strcpy(s.targetVolume, "/volume2"); }},
    {"GroupOnEmmcUsesTmp",
     {"-g"},
     true,
     [](UPDTRunSettings &s) {
         s.groupUpdate = true;
         std::strcpy(s.targetVolume, "/tmp");
     }},
    {"GroupAfterVolumeOnEmmc",
     {"-v", "/volume2", "-g"},
     true,
     [](UPDTRunSettings &s) {
         s.groupUpdate = true;
         std::strcpy(s.targetVolume, "/tmp");
     }},
    {"VolumeAfterGroupOnEmmc",
     {"-g", "-v", "/volume2"},
     true,
     [](UPDTRunSettings &s) {
         s.groupUpdate = true;
         std::strcpy(s.targetVolume, "/volume2");
     }},
    {"GroupWithoutEmmc", {"-g"}, false, [](UPDTRunSettings &s) { s.groupUpdate = true; }},
    {"EmptyLanguageKeepsDefault", {"-l", ""}, false, [](UPDTRunSettings &) {}},
    {"Language", {"-l", "ger"}, false, [](UPDTRunSettings &s) { std::strcpy(s.language, "ger"); }},
    {"LongLanguageCut",
     {"-l", "abcdefghij"},
     false,
     [](UPDTRunSettings &s) { std::strcpy(s.language, "abcdefg"); }},
    {"VolumeThatJustFits",
     {"-v", k31},
     false,
     [](UPDTRunSettings &s) { std::strcpy(s.targetVolume, k31.c_str()); }},
    {"RecoverRootThatJustFits",
     {"-a", k31},
     false,
     [](UPDTRunSettings &s) {
         // -a sets recoverCheck as well as the root.
         std::strcpy(s.recoverRoot, k31.c_str());
         s.recoverCheck = true;
     }},
    {"BothHooks",
     {"-k", "pre", "-k", "post"},
     false,
     [](UPDTRunSettings &s) {
         s.runPreHooks = true;
         s.runPostHooks = true;
     }},
    {"ChecksOnlyKeepsProgramPath",
     {"-p"},
     false,
     [](UPDTRunSettings &s) {
         // -p copies argv[0] into programPath and turns on checksOnly.
         std::strcpy(s.programPath, kArgv0);
         s.checksOnly = true;
     }},
    {"SmallUpdate",
     {"-r", "/volume3"},
     false,
     [](UPDTRunSettings &s) {
         std::strcpy(s.targetVolume, "/volume3");
         s.smallUpdate = true;
     }},
    {"DiskCheck",
     {"-d", "/mnt/patch"},
     false,
     [](UPDTRunSettings &s) {
         std::strcpy(s.targetVolume, "/mnt/patch");
         s.diskCheck = true;
     }},
    {"RecoverCheck",
     {"-a", "/mnt"},
     false,
     [](UPDTRunSettings &s) {
         std::strcpy(s.recoverRoot, "/mnt");
         s.recoverCheck = true;
     }},
    {"GroupedFlags",
     {"-xsi"},
     false,
     [](UPDTRunSettings &s) {
         s.unpackAlways = true;
         s.finishLetterS = true;
         s.imageBackup = true;
     }},
    {"LaterValueWins",
     {"-v", "/volume2", "-r", "/volume4", "-v", "/volume5"},
     false,
     [](UPDTRunSettings &s) {
         // -r set smallUpdate on the way; the later -v replaces the target but leaves that flag
         // on.
         std::strcpy(s.targetVolume, "/volume5");
         s.smallUpdate = true;
     }},
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, FillsSettings) {
    const ParseCase &c = GetParam();
    Argv argv(kArgv0, c.args);
    UPDTRunSettings s = Defaults(c.emmc);
    // Sentinel: the parser must leave status untouched when it returns 0, i.e. when it does not
    // end the run.
    int status = 12345;
    EXPECT_EQ(UPDTParseArgs(argv.argc(), argv.argv(), s, status), 0);
    EXPECT_EQ(status, 12345);
    // Built from fresh defaults with the same eMMC flag, so only the case's edits separate it from
    // an untouched parse.
    UPDTRunSettings want = Defaults(c.emmc);
    c.edit(want);
    EXPECT_EQ(Describe(s), Describe(want));
    EXPECT_STREQ(s.argv0, kArgv0);
}

// The case name becomes the test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto &p) { return p.param.name; });

// Unlike the volume options, which refuse an over-long value, programPath is cut: a 1101-character
// argv[0] keeps its first 1023 characters.
TEST(ParseProgramPath, CutTo1023) {
    const std::string longArgv0 = "/" + std::string(1100, 'p');
    Argv argv(longArgv0, {"-p"});
    UPDTRunSettings s = Defaults();
    int status = 0;
    EXPECT_EQ(UPDTParseArgs(argv.argc(), argv.argv(), s, status), 0);
    EXPECT_EQ(std::string(s.programPath), longArgv0.substr(0, 1023));
}

// Options that end the process inside the parser; run in a private root because they
// write the progress file or change the working directory.
struct EndCase {
    std::string name;
    std::vector<std::string> args;
    // Exit status the parser hands back through its status argument.
    int status;
    std::string progress;  // empty: no progress file
    std::string cwd;       // working directory afterwards
};

// Option errors give status -1 and leave the progress text shown; help gives 0 with no progress
// file; a -b or -f directory that cannot be entered gives 3 and leaves the working directory at
// "/".
const std::vector<EndCase> kEndCases = {
    {"UnknownOption", {"-z"}, -1, "A:-21:      ", "/"},
    {"MissingArgument", {"-v"}, -1, "A:-21:      ", "/"},
    {"BadHookType", {"-k", "both"}, -1, "A:-21:      ", "/"},
    {"HookTypeIsCaseSensitive", {"-k", "PRE"}, -1, "A:-21:      ", "/"},
    {"ErrorAfterGoodOptions", {"-k", "pre", "-q"}, -1, "A:-21:      ", "/"},
    {"HelpEndsBeforeLaterErrors", {"-h", "-z"}, 0, "", "/"},
    {"ErrorBeforeHelp", {"-z", "-h"}, -1, "A:-21:      ", "/"},
    {"BiosEntersDirectory", {"-b", "/patch"}, 0, "", "/patch"},
    {"BiosMissingDirectory", {"-b", "/missing"}, 3, "", "/"},
    {"FactoryMissingDirectory", {"-f", "/missing"}, 3, "", "/"},
    // The directory is taken from the second word, which here is "-f" itself.
    {"FactoryNotFirstOption", {"-x", "-f", "/patch"}, 3, "", "/"},
    {"BiosAttachedArgument", {"-b/patch"}, 3, "", "/"},
    // Cut to the 255-byte buffer this would be "/": refused rather than entered.
    {"FactoryDirectoryTooLong", {"-f", std::string(300, '/') + "patch"}, 3, "", "/"},
    {"BiosDirectoryTooLong", {"-b", std::string(300, '/') + "patch"}, 3, "", "/"},
    // Cut to 31 characters these would name another directory.
    {"VolumeTooLong", {"-v", k32}, -1, "A:-21:      ", "/"},
    {"SmallUpdateVolumeTooLong", {"-r", k32}, -1, "A:-21:      ", "/"},
    {"DiskCheckDirectoryTooLong", {"-d", k32}, -1, "A:-21:      ", "/"},
    {"RecoverRootTooLong", {"-a", k32}, -1, "A:-21:      ", "/"},
    {"TooLongEndsBeforeHelp", {"-v", k32, "-h"}, -1, "A:-21:      ", "/"},
};

class ParseEnds : public ::testing::TestWithParam<EndCase> {};

// A return of 1 means the parser ended the run; status, progress file, working directory and
// printed help are then checked.
TEST_P(ParseEnds, ExitsInsideParser) {
    const EndCase &c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "patch"}, [&] {
        // Starts each case at the private root's top so the cwd expectations have a known base.
        ASSERT_EQ(::chdir("/"), 0);
        Argv argv(kArgv0, c.args);
        UPDTRunSettings s = Defaults();
        int status = 12345;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(UPDTParseArgs(argv.argc(), argv.argv(), s, status), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
        struct stat st;
        if (c.progress.empty()) {
            // stat failing means no progress file was written.
            EXPECT_NE(::stat(UPDT_PROGRESS_FILE, &st), 0);
        } else {
            EXPECT_EQ(ReadAll(UPDT_PROGRESS_FILE), c.progress);
        }
        char cwd[PATH_MAX] = {};
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(std::string(cwd), c.cwd);
        // Help is expected only when -h is the first word: an earlier error ends parsing before -h
        // is reached, and -h ends it before any later error.
        const bool help = c.args.front() == "-h";
        EXPECT_EQ(out.find(" -b: update bios.\n") != std::string::npos, help) << out;
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto &p) { return p.param.name; });

// ---------------------------------------------------------------------------------------
// Job choice

struct SelectCase {
    // Name of the case and of the generated test.
    std::string name;
    bool ni;
    void (*set)(UPDTRunSettings &);
    // Job UPDTJobSelect must return for these settings.
    UPDTJob want;
};

// Together these show the order tried: diskCheck, recoverCheck, checksOnly, runPreHooks,
// runPostHooks, else UpdateRun; disk check is refused outside a network install, and in these
// cases checksOnly and the hooks are passed over during a network install.
const std::vector<SelectCase> kSelectCases = {
    {"Nothing", false, [](UPDTRunSettings &) {}, UPDTJob::UpdateRun},
    {"NothingNetwork", true, [](UPDTRunSettings &) {}, UPDTJob::UpdateRun},
    {"DiskCheckNetwork", true,
     [](UPDTRunSettings &s) {
         s.diskCheck = true;
         s.recoverCheck = true;
     },
     UPDTJob::DiskCheck},
    {"DiskCheckRefusedOutsideNetwork", false,
     [](UPDTRunSettings &s) {
         s.diskCheck = true;
         s.recoverCheck = true;
     },
     UPDTJob::DiskCheckRefused},
    {"RecoverNetwork", true,
     [](UPDTRunSettings &s) {
         s.recoverCheck = true;
         s.checksOnly = true;
     },
     UPDTJob::RecoverCheck},
    {"RecoverBeforeChecks", false,
     [](UPDTRunSettings &s) {
         s.recoverCheck = true;
         s.checksOnly = true;
     },
     UPDTJob::RecoverCheck},
    {"ChecksBeforeHooks", false,
     [](UPDTRunSettings &s) {
         s.checksOnly = true;
         s.runPreHooks = true;
     },
     UPDTJob::ChecksOnly},
    {"ChecksIgnoredInNetwork", true, [](UPDTRunSettings &s) { s.checksOnly = true; },
     UPDTJob::UpdateRun},
    {"PreBeforePost", false,
     [](UPDTRunSettings &s) {
         s.runPreHooks = true;
         s.runPostHooks = true;
     },
     UPDTJob::PreHooks},
    {"Post", false, [](UPDTRunSettings &s) { s.runPostHooks = true; }, UPDTJob::PostHooks},
    {"HooksIgnoredInNetwork", true,
     [](UPDTRunSettings &s) {
         s.runPreHooks = true;
         s.runPostHooks = true;
     },
     UPDTJob::UpdateRun},
};

class Select : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Select, FirstMatchWins) {
    const SelectCase &c = GetParam();
    UPDTRunSettings s = Defaults();
    // networkInstall is set before the case's edit so the edit cannot be overwritten by it.
    s.networkInstall = c.ni;
    c.set(s);
    EXPECT_EQ(UPDTJobSelect(s), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, Select, ::testing::ValuesIn(kSelectCases),
                         [](const auto &p) { return p.param.name; });

// Runs once without and once with /initrd in the private root; networkInstall must be the opposite
// of its presence.
TEST(ModeDetect, NetworkInstallWhenInitrdIsMissing) {
    for (bool initrd : {false, true}) {
        SCOPED_TRACE(initrd);
        EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp"}, [&] {
            if (initrd) {
                ASSERT_EQ(::mkdir("/initrd", 0755), 0);
            }
            UPDTRunSettings s = Defaults();
            UPDTModeDetect(s);
            EXPECT_EQ(s.networkInstall, !initrd);
        }));
    }
}

// ---------------------------------------------------------------------------------------
// Patch directory

TEST(PatchDir, DerivedFromTheProgramsOwnPath) {
    struct Case {
        std::string argv0;
        const char *target;
        std::string want;
    };
    // Its directory is 1 + 200 + 1 + 100 = 302 characters, more than the 255 a 256-byte buffer
    // holds with its terminator.
    const std::string deep = "/" + std::string(200, 'd') + "/" + std::string(100, 'e') + "/updater";
    // With a slash in argv[0] its directory is used, "/updater" giving "/"; with no slash or an
    // empty argv[0] the result is the target volume plus "/upd@te". The last case is 255
    // characters, which just fits.
    const Case cases[] = {
        {"/volume1/upd@te/updater", "/volume1", "/volume1/upd@te"},
        {"./updater", "/volume1", "."},
        {"a/b/c/updater", "/volume1", "a/b/c"},
        {"updater", "/volume2", "/volume2/upd@te"},
        {"", "/volume1", "/volume1/upd@te"},
        {"/updater", "/volume1", "/"},
        // The directory does not fit: cutting it would name another directory.
        {deep, "/volume1", ""},
        {"/" + std::string(254, 'f') + "/updater", "/volume1", "/" + std::string(254, 'f')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        char out[256];
        // Pre-filled with 'X' so a missing terminator or a partly written buffer shows up in the
        // compared string, including the empty result.
        std::memset(out, 'X', sizeof out);
        UPDTPatchDirDerive(c.argv0.c_str(), c.target, out, sizeof out);
        EXPECT_EQ(std::string(out), c.want);
    }
}

TEST(PatchDir, EnteredAndMadeAbsolute) {
    struct Case {
        const char *argv0;
        int want;
        const char *dir;  // patch directory and working directory afterwards
    };
    // Makes the first part of the deep path exist, so its failure comes from the length, not a
    // missing directory.
    const std::string shortDir = "/" + std::string(200, 'd');
    const std::string deep = shortDir + "/" + std::string(100, 'e') + "/updater";
    // Relative and dotted paths end up absolute: "./patch/sub/../updater" gives "/patch", and a
    // bare "updater" gives the default target's "/volume1/upd@te"; failures return UPDT_ERR_CHDIR
    // and leave the working directory at "/".
    const Case cases[] = {
        {deep.c_str(), UPDT_ERR_CHDIR, "/"},       {"patch/updater", 0, "/patch"},
        {"./patch/sub/../updater", 0, "/patch"},   {"updater", 0, "/volume1/upd@te"},
        {"/missing/updater", UPDT_ERR_CHDIR, "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        EXPECT_TRUE(
            testsupport::RunInPrivateRoot({"patch/sub", "volume1/upd@te", shortDir.substr(1)}, [&] {
                ASSERT_EQ(::chdir("/"), 0);
                UPDTRunSettings s = Defaults();
                s.argv0 = c.argv0;
                vlibc::UniqueFd start;
                // The start descriptor is opened before the patch directory is entered, so fchdir
                // on it later must lead back to "/".
                ASSERT_EQ(UPDTStartDirOpen(start), 0);
                EXPECT_EQ(UPDTPatchDirEnter(s), c.want);
                char cwd[PATH_MAX] = {};
                ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
                EXPECT_STREQ(cwd, c.dir);
                // patchDir is only checked on success.
                if (c.want == 0) {
                    EXPECT_STREQ(s.patchDir, c.dir);
                }
                // The kept descriptor leads back to where we started.
                ASSERT_EQ(::fchdir(start.get()), 0);
                ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
                EXPECT_STREQ(cwd, "/");
            }));
    }
}

}  // namespace
