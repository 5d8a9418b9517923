// updater-patch: build, check and try system-upgrade patches.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <syslog.h>

#include "tools/updater_patch/patchtool.h"

namespace {

constexpr char kUsage[] =
    "usage: updater-patch build [--split-blocks] DIR\n"
    "       updater-patch check [--json] DIR\n"
    "       updater-patch try DIR [--build B[,B...]] [--model M[,M...]] [--volume-free KIB]\n"
    "                             [--raid] [--network-install] [--jobs N] [--json]\n"
    "\n"
    "build  writes DIR/checksum.vela for every file and the extract sizes of DIR/VERSION;\n"
    "       --split-blocks recompresses a single-block hda1.tgz into 16 MiB blocks\n"
    "check  lists every finding without changing DIR; exit 0 clean, 1 warnings, 2 errors\n"
    "try    runs the patch's own updater on simulated appliances (root; see try --help)\n";

int Usage(FILE *out, int code) {
    std::fputs(kUsage, out);
    return code;
}

// Options first or last, one patch directory.
bool ParseArgs(const std::vector<std::string> &args, const std::vector<std::string> &flags,
               std::vector<std::string> &given, std::string &dir) {
    for (const std::string &arg : args) {
        if (arg.size() > 1 && arg[0] == '-') {
            bool known = false;
            for (const std::string &flag : flags) {
                known = known || arg == flag;
            }
            if (!known) {
                std::fprintf(stderr, "updater-patch: unknown option %s\n", arg.c_str());
                return false;
            }
            given.push_back(arg);
        } else if (dir.empty()) {
            dir = arg;
        } else {
            std::fprintf(stderr, "updater-patch: one patch directory only\n");
            return false;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "updater-patch: no patch directory\n");
        return false;
    }
    return true;
}

bool Has(const std::vector<std::string> &given, const char *flag) {
    for (const std::string &g : given) {
        if (g == flag) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace vela::patchtool;
    // The library reports to the system log; on a build host the findings are the report,
    // so its diagnostics (never at this priority) are dropped.
    setlogmask(LOG_MASK(LOG_EMERG));

    if (argc < 2) {
        return Usage(stderr, 2);
    }
    const std::string verb = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "-h" || verb == "--help" || verb == "help") {
        return Usage(stdout, 0);
    }
    if (verb == "try") {
        return TryPatch(args);
    }
    std::vector<std::string> given;
    std::string dir;
    if (verb == "build") {
        if (!ParseArgs(args, {"--split-blocks"}, given, dir)) {
            return Usage(stderr, 2);
        }
        return BuildPatch(dir, BuildOptions{Has(given, "--split-blocks")});
    }
    if (verb == "check") {
        if (!ParseArgs(args, {"--json"}, given, dir)) {
            return Usage(stderr, 2);
        }
        const std::vector<Finding> findings = CheckPatch(dir);
        const std::string out =
            Has(given, "--json") ? FindingsJson(dir, findings) : FindingsText(findings);
        std::fputs(out.c_str(), stdout);
        return ExitCodeOf(findings);
    }
    std::fprintf(stderr, "updater-patch: unknown command %s\n", verb.c_str());
    return Usage(stderr, 2);
}
