#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "tools/updater_patch/patchtool.h"

#ifndef UPDATER_PATCH_SOURCE_DIR
#define UPDATER_PATCH_SOURCE_DIR ""
#endif

namespace vela::patchtool {

namespace {

namespace fs = std::filesystem;

constexpr char kPython[] = "/usr/bin/python3";

struct Helper {
    std::string script;      // try.py
    std::string pythonpath;  // the folder that holds the appliance package
    bool installed;
};

// Installed: <prefix>/bin/updater-patch next to <prefix>/share/updater-patch. In the build
// tree: the sources it was built from.
bool FindHelper(Helper &helper) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path share = exe.parent_path().parent_path() / "share" / "updater-patch";
        if (fs::is_regular_file(share / "try.py", ec)) {
            helper = {(share / "try.py").string(), (share / "python").string(), true};
            return true;
        }
    }
    const fs::path source = UPDATER_PATCH_SOURCE_DIR;
    if (!source.empty() && fs::is_regular_file(source / "tools/updater_patch/try.py", ec)) {
        helper = {(source / "tools/updater_patch/try.py").string(), (source / "simulator").string(),
                  false};
        return true;
    }
    return false;
}

}  // namespace

int TryPatch(const std::string &verb, const std::vector<std::string> &args) {
    Helper helper;
    if (!FindHelper(helper)) {
        std::fprintf(stderr, "updater-patch: the try helper (try.py) is not installed\n");
        return 2;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "updater-patch: /proc/self/exe: %s\n", ec.message().c_str());
        return 2;
    }
    // try runs check through this very program first.
    if (::setenv("UPDATER_PATCH_PROGRAM", self.c_str(), 1) != 0 ||
        ::setenv("PYTHONPATH", helper.pythonpath.c_str(), 1) != 0 ||
        (helper.installed && ::setenv("UPDATER_PATCH_WORKDIR", "/var/tmp/updater-patch", 0) != 0)) {
        std::perror("updater-patch: setenv");
        return 2;
    }
    std::vector<std::string> words{kPython, "-B", helper.script, verb};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // The helper takes over this process: its exit status is the tool's, and an interrupt
    // reaches it directly so that it can tear its appliances down.
    ::execv(kPython, argv.data());
    std::fprintf(stderr, "updater-patch: cannot run %s: %s\n", kPython, std::strerror(errno));
    return 2;
}

}  // namespace vela::patchtool
