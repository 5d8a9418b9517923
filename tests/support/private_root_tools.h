// A private root (see private_root.h) in which programs can run: the host's /usr is
// mounted read-only and /bin, /lib and /lib64 are recreated as on the host (links into
// /usr, or read-only mounts). /sbin is left to the test, for fake platform tools.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

::testing::AssertionResult RunInPrivateRootWithTools(const std::vector<std::string> &dirs,
                                                     const std::function<void()> &body);

}  // namespace testsupport
