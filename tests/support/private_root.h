// Runs a test body inside a throw-away root filesystem, for code that reads or writes
// fixed system paths (/etc.defaults/VERSION, /tmp markers, ...). Needs root.
//
//     EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "etc.defaults"}, [] {
//         std::ofstream("/etc.defaults/velainfo.conf") << "supportraid=\"yes\"\n";
//         EXPECT_EQ(VLIBCConfIsRaidSupported(), 1);
//     }));
//
// The body runs in a forked child that has its own mount and IPC namespaces. Its "/" is an
// empty tmpfs (mounted on a scratch directory of the build tree) holding only the
// directories named in `dirs` (relative, parents created; "tmp" gets mode 1777). Nothing of
// the host is visible below "/", and what the body mounts or writes, and the process state
// it changes (caches, the error record, System V semaphores), vanishes with the child.
//
// Inside the body use EXPECT_* and ASSERT_* as usual; ASSERT_* leaves the body only. The
// child collects its failures and sends their text back; the returned result fails with
// that text, as it does when the sandbox cannot be set up, the body throws, the child dies
// by a signal or the body runs longer than 60 seconds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

::testing::AssertionResult RunInPrivateRoot(const std::vector<std::string> &dirs,
                                            const std::function<void()> &body);

}  // namespace testsupport
