/*
 * Checks the two high-availability queries, VELAHAIsRunning and VELAHAIsActiveNode, against marker
 * files and configuration keys placed in a private root. Each case places the markers and keys,
 * asks whether HA is running, then whether this is the active node, then checks whether a
 * not-running marker is left behind. The running answer is decided in a fixed order: a running
 * marker file first, then a not-running marker file, then the two keys. When the keys give 0, a
 * not-running marker is written, and later calls answer 0 until it is removed.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk/disk.h"
#include "tests/support/private_root.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_raii.h"

namespace {

namespace fs = std::filesystem;

// Directories created in every private root used here; /etc and /etc.defaults are also the two
// folders the inotify watch below observes.
const std::vector<std::string> kDirs = {"tmp", "etc", "etc.defaults"};

// kNone leaves the path absent; kDirectory puts a directory where a file is expected, which the
// cases require to count as no marker at all.
enum class Marker { kNone, kFile, kDirectory };

void Place(const char *path, Marker marker) {
    if (marker == Marker::kFile) {
        // The temporary stream creates an empty file and closes it at the end of the statement, so
        // the file exists before the code under test runs.
        std::ofstream(path).flush();
    } else if (marker == Marker::kDirectory) {
        fs::create_directory(path);
    }
}

// A null argument writes no file at all, which is not the same as a file whose key says no; the
// platform defaults also always get supportraid="yes".
void WriteKeys(const char *support_ha, const char *runha) {
    if (support_ha) {
        std::ofstream(VLIBC_PLATFORM_DEFAULTS)
            << "supportraid=\"yes\"\nsupport_ha=\"" << support_ha << "\"\n";
    }
    if (runha) {
        std::ofstream(VELA_LOCAL_CONF) << "runha=\"" << runha << "\"\n";
    }
}

bool IsRegular(const char *path) {
    // symlink_status does not follow links, so a symbolic link at the marker path is not counted
    // as a regular file; PlantedLinkIsNotFollowed depends on this.
    return fs::is_regular_file(fs::symlink_status(path));
}

// One table row: what is placed before the calls, and what the two queries and the not-running
// marker are expected to be afterwards.
struct HaCase {
    const char *name;
    Marker running;
    Marker not_running;
    const char *support_ha;  // null: no such key
    const char *runha;       // null: no such key
    bool role_active;
    int expect_running;
    int expect_active;
    bool expect_not_running_marker;  // after the calls
};

class HaStateTest : public ::testing::TestWithParam<HaCase> {};

TEST_P(HaStateTest, AnswersFromMarkersThenConfiguration) {
    const HaCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [&c] {
        Place(VELA_HA_RUNNING_MARKER, c.running);
        Place(VELA_HA_NOT_RUNNING_MARKER, c.not_running);
        Place(VELA_HA_ROLE_ACTIVE_MARKER, c.role_active ? Marker::kFile : Marker::kNone);
        WriteKeys(c.support_ha, c.runha);
        // Running is asked before active; in the rows expect_active is 1 only where running is 1
        // and the role marker exists.
        EXPECT_EQ(VELAHAIsRunning(), c.expect_running);
        EXPECT_EQ(VELAHAIsActiveNode(), c.expect_active);
        EXPECT_EQ(IsRegular(VELA_HA_NOT_RUNNING_MARKER), c.expect_not_running_marker);
    }));
}

using M = Marker;
// Reading the rows: both keys must say yes, in any letter case, to give 1 from configuration; a
// directory at either marker path is ignored; when both marker files exist, the running one wins
// and the not-running file stays.
INSTANTIATE_TEST_SUITE_P(
    States, HaStateTest,
    ::testing::Values(
        HaCase{"NothingSet", M::kNone, M::kNone, nullptr, nullptr, true, 0, 0, true},
        HaCase{"BothKeysYes", M::kNone, M::kNone, "yes", "yes", true, 1, 1, false},
        HaCase{"BothKeysYesNoRole", M::kNone, M::kNone, "yes", "yes", false, 1, 0, false},
        HaCase{"KeysAnyCase", M::kNone, M::kNone, "YES", "Yes", true, 1, 1, false},
        HaCase{"SupportOnly", M::kNone, M::kNone, "yes", "no", true, 0, 0, true},
        HaCase{"RunhaOnly", M::kNone, M::kNone, nullptr, "yes", true, 0, 0, true},
        HaCase{"RunningMarker", M::kFile, M::kNone, nullptr, nullptr, true, 1, 1, false},
        HaCase{"RunningMarkerNoRole", M::kFile, M::kNone, "no", "no", false, 1, 0, false},
        HaCase{"NotRunningMarkerBeatsKeys", M::kNone, M::kFile, "yes", "yes", true, 0, 0, true},
        HaCase{"RunningMarkerBeatsNotRunning", M::kFile, M::kFile, nullptr, nullptr, true, 1, 1,
               true},
        HaCase{"DirectoryIsNoMarker", M::kDirectory, M::kNone, nullptr, nullptr, true, 0, 0, true},
        HaCase{"DirectoryIsNoNotRunningMarker", M::kNone, M::kDirectory, "yes", "yes", true, 1, 1,
               false}),
    [](const ::testing::TestParamInfo<HaCase> &param) { return std::string(param.param.name); });

TEST(HaIsRunning, FirstAnswerSticksUntilTheMarkerGoes) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [] {
        WriteKeys("yes", "no");
        // With support_ha yes but runha no the answer is 0, and that answer is recorded as a
        // not-running marker file.
        EXPECT_EQ(VELAHAIsRunning(), 0);
        ASSERT_TRUE(IsRegular(VELA_HA_NOT_RUNNING_MARKER));
        WriteKeys("yes", "yes");
        // The keys now say yes, but the marker still decides, so repeated calls keep giving 0.
        EXPECT_EQ(VELAHAIsRunning(), 0);
        EXPECT_EQ(VELAHAIsRunning(), 0);
        ASSERT_EQ(::unlink(VELA_HA_NOT_RUNNING_MARKER), 0);
        // Once the marker is removed the keys are read again; a 1 from them creates no marker.
        EXPECT_EQ(VELAHAIsRunning(), 1);
        EXPECT_FALSE(fs::exists(VELA_HA_NOT_RUNNING_MARKER));
    }));
}

// Opens of anything in the two configuration folders, seen through inotify.
int CountConfigurationOpens(bool running_marker) {
    if (running_marker) {
        Place(VELA_HA_RUNNING_MARKER, Marker::kFile);
    }
    // Non-blocking, so the read loop below ends with -1 once the queued events are drained instead
    // of waiting for more.
    vlibc::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_TRUE(watch);
    // The watches are added after the marker is placed, so only opens made by the call itself are
    // counted.
    EXPECT_GE(::inotify_add_watch(watch.get(), "/etc", IN_OPEN), 0);
    EXPECT_GE(::inotify_add_watch(watch.get(), "/etc.defaults", IN_OPEN), 0);
    VELAHAIsRunning();
    // Aligned so the buffer can be read through inotify_event pointers.
    alignas(inotify_event) char buf[4096];
    int opens = 0;
    for (;;) {
        const ssize_t n = ::read(watch.get(), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buf + at);
            opens += (event->mask & IN_OPEN) ? 1 : 0;
            // Each event is a fixed header followed by len bytes of name, so the next event starts
            // that far on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opens;
}

TEST(HaIsRunning, RunningMarkerMeansConfigurationIsNotRead) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [] {
        WriteKeys("yes", "yes");
        // Proves the watch works: with no running marker the keys are read, so the zero in the
        // next check is meaningful.
        EXPECT_GT(CountConfigurationOpens(false), 0);  // the watch does see reads
        EXPECT_EQ(CountConfigurationOpens(true), 0);
    }));
}

TEST(HaIsRunning, PlantedLinkIsNotFollowed) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kDirs, [] {
        // A link under the marker's name must not make root create its target.
        fs::create_symlink("/etc/planted", VELA_HA_NOT_RUNNING_MARKER);
        // Nothing enables HA here, so the call answers 0 and writes the not-running marker; it
        // must not create the link's target, and the link itself must stay in place.
        EXPECT_EQ(VELAHAIsRunning(), 0);
        EXPECT_FALSE(fs::exists("/etc/planted"));
        EXPECT_TRUE(fs::is_symlink(VELA_HA_NOT_RUNNING_MARKER));
    }));
}

}  // namespace
