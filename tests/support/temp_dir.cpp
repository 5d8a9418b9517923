/*
 * Creates a uniquely named directory under a scratch root (UPDATER_TEST_SCRATCH when set and
 * non-empty, else "scratch" under the working directory) and deletes it with its contents when the
 * object is destroyed.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace testsupport {

namespace {
// The test binaries run from the build tree; scratch space lives beside them.
std::string ScratchRoot() {
    const char *env = std::getenv("UPDATER_TEST_SCRATCH");
    std::filesystem::path root = env && *env ? env : std::filesystem::current_path() / "scratch";
    std::filesystem::create_directories(root);
    return root.string();
}
}  // namespace

TempDir::TempDir() {
    std::string templ = ScratchRoot() + "/t.XXXXXX";
    // mkdtemp rewrites the Xs in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
