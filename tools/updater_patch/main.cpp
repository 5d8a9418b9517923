// updater-patch: build, check and try system-upgrade patches.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <syslog.h>

#include "tools/updater_patch/patchtool.h"

#ifndef UPDATER_PATCH_VERSION
// This is the version printed when the build does not define UPDATER_PATCH_VERSION.
#define UPDATER_PATCH_VERSION "0"
#endif

namespace {

constexpr char kUsage[] =
    "usage: updater-patch build [--single-block] [--json] DIR\n"
    "       updater-patch check [--model M[,M...]] [--json] DIR\n"
    "       updater-patch try DIR [--build B[,B...]] [--model M[,M...]] [--volume-free KIB]\n"
    "                             [--update-mode M[,M...]] [--generation G[,G...]]\n"
    "                             [--raid] [--network-install] [--jobs N] [--shard I/N]\n"
    "                             [--json] [--junit FILE]\n"
    "       updater-patch report [--json] [--junit FILE] FILE...\n"
    "       updater-patch VERB --help | --version\n"
    "\n"
    "build  writes DIR/checksum.vela for every file and the extract sizes of DIR/VERSION,\n"
    "       first splitting a single-block hda1.tgz into 16 MiB blocks (unless --single-block)\n"
    "check  lists every finding without changing DIR; exit 0 clean, 1 warnings, 2 errors\n"
    "try    checks DIR, then runs its own updater on simulated appliances (root);\n"
    "       exit 0 every run passed, 1 a run failed, 2 a run could not run\n"
    "report merges the JSON of several try shards; the exit status as try's\n"
    "exit status 2 also for usage errors, 3 for an internal error of try or report\n";

constexpr char kBuildHelp[] =
    "usage: updater-patch build [--single-block] [--json] DIR\n"
    "\n"
    "Writes DIR/checksum.vela (one line per file; the same content gives the same manifest)\n"
    "and the four extract sizes of DIR/VERSION. Refuses (exit 2, nothing changed) a patch\n"
    "the updater could never install.\n"
    "First recompresses a single-block hda1.tgz larger than 16 MiB into independent\n"
    "16 MiB blocks, which a threaded xz decodes on several cores (an archive with blocks,\n"
    "or of one block or less, is left alone).\n"
    "  --single-block  keep hda1.tgz byte for byte, as it is\n"
    "  --split-blocks  the default; accepted for scripts that pass it\n"
    "  --json          one JSON document on standard output\n";

constexpr char kCheckHelp[] =
    "usage: updater-patch check [--model M[,M...]] [--json] DIR\n"
    "\n"
    "Lists every finding about DIR without changing it.\n"
    "Exit 0 clean, 1 warnings, 2 errors (or a usage error).\n"
    "  --model M,...  the models (vela_hw_version, e.g. HX920+) the patch is for;\n"
    "                 default the models whose \"unique\" its VERSION carries\n"
    "  --json         one JSON document; each finding has a stable \"code\"\n";

// Returns `code` so callers can write `return Usage(...)`.
int Usage(FILE *out, int code) {
    std::fputs(kUsage, out);
    return code;
}

// These are the parsed results: the flags exactly as given, the last --model value and whether one
// was seen, and the single patch directory.
struct Parsed {
    std::vector<std::string> flags;
    std::string model;
    bool has_model = false;
    std::string dir;
};

// Options anywhere, one patch directory. `model` says whether --model takes a value here.
bool ParseArgs(const std::vector<std::string> &args, const std::vector<std::string> &flags,
               bool model, Parsed &parsed) {
    // Options may appear before or after the directory. --model is accepted as "--model V" or
    // "--model=V", and a repeated --model keeps the last value. When `model` is false, --model is
    // rejected as an unknown option.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (model && (arg == "--model" || arg.rfind("--model=", 0) == 0)) {
            if (arg == "--model") {
                if (i + 1 >= args.size()) {
                    std::fprintf(stderr, "updater-patch: --model needs a value\n");
                    return false;
                }
                parsed.model = args[++i];
            } else {
                parsed.model = arg.substr(8);
            }
            parsed.has_model = true;
            continue;
        }
        // Flags must match exactly, so "--json=1" is unknown. A lone "-" is taken as the directory
        // name.
        if (arg.size() > 1 && arg[0] == '-') {
            bool known = false;
            for (const std::string &flag : flags) {
                known = known || arg == flag;
            }
            if (!known) {
                std::fprintf(stderr, "updater-patch: unknown option %s\n", arg.c_str());
                return false;
            }
            parsed.flags.push_back(arg);
        } else if (parsed.dir.empty()) {
            parsed.dir = arg;
        } else {
            std::fprintf(stderr, "updater-patch: one patch directory only\n");
            return false;
        }
    }
    if (parsed.dir.empty()) {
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

// Asks scans the raw, unparsed arguments, so "build DIR --version" prints the version before any
// parsing happens.
bool Asks(const std::vector<std::string> &args, const char *flag) {
    return Has(args, flag);
}

// "HX920+,HX210+": model names as the hardware reports them, "-j" suffix cut.
bool ParseModels(const std::string &text, std::vector<std::string> &models) {
    using vela::patchtool::FindModel;
    using vela::patchtool::KnownModelNames;
    // The text is split at commas, and each piece is cut at its first "-j": "HX920+-j,HX210+"
    // gives HX920+ and HX210+. An empty piece, as in "A,,B" or a trailing comma, is rejected, and
    // so is any name FindModel does not know.
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // When no comma is left, npos as the count takes the rest of the text.
        std::string model = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (const size_t j = model.find("-j"); j != std::string::npos) {
            model.resize(j);
        }
        if (model.empty()) {
            std::fprintf(stderr, "updater-patch: --model: not a model list: \"%s\"\n",
                         text.c_str());
            return false;
        }
        if (!FindModel(model)) {
            std::fprintf(stderr,
                         "updater-patch: --model: unknown model \"%s\" (known models: %s)\n",
                         model.c_str(), KnownModelNames().c_str());
            return false;
        }
        models.push_back(model);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    using namespace vela::patchtool;
    // The library reports to the system log; on a build host the findings are the report,
    // so its diagnostics (never at this priority) are dropped.
    setlogmask(LOG_MASK(LOG_EMERG));

    // Without a verb, the usage goes to stderr with the usage-error status 2.
    if (argc < 2) {
        return Usage(stderr, 2);
    }
    const std::string verb = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "-h" || verb == "--help" || verb == "help") {
        return Usage(stdout, 0);
    }
    if (verb == "--version" || verb == "-V") {
        std::printf("updater-patch %s\n", UPDATER_PATCH_VERSION);
        return 0;
    }
    if (verb != "try" && verb != "report" && verb != "build" && verb != "check") {
        std::fprintf(stderr, "updater-patch: unknown command %s\n", verb.c_str());
        return Usage(stderr, 2);
    }
    // --version anywhere among the arguments wins over every other option, including for try and
    // report.
    if (Asks(args, "--version")) {
        std::printf("updater-patch %s\n", UPDATER_PATCH_VERSION);
        return 0;
    }
    // try and report get all their arguments unparsed, including any --help.
    if (verb == "try" || verb == "report") {
        return TryPatch(verb, args);
    }
    // Help is handled here only for build and check; any other verb reaching this point is check.
    if (Asks(args, "--help") || Asks(args, "-h")) {
        std::fputs(verb == "build" ? kBuildHelp : kCheckHelp, stdout);
        return 0;
    }
    Parsed parsed;
    if (verb == "build") {
        // build accepts no --model, so "--model" gets an unknown-option error here.
        if (!ParseArgs(args, {"--split-blocks", "--single-block", "--json"}, false, parsed)) {
            std::fputs(kBuildHelp, stderr);
            return 2;
        }
        // Passing both flags is a usage error even though they agree with the default.
        if (Has(parsed.flags, "--split-blocks") && Has(parsed.flags, "--single-block")) {
            std::fprintf(stderr,
                         "updater-patch: --split-blocks and --single-block exclude each other\n");
            std::fputs(kBuildHelp, stderr);
            return 2;
        }
        // Splitting is the default; only --single-block turns it off.
        return BuildPatch(parsed.dir, BuildOptions{!Has(parsed.flags, "--single-block"),
                                                   Has(parsed.flags, "--json")});
    }
    if (!ParseArgs(args, {"--json"}, true, parsed)) {
        std::fputs(kCheckHelp, stderr);
        return 2;
    }
    CheckOptions options;
    // A bad model list ends the run with status 2 before any check runs. Without --model,
    // options.models stays empty.
    if (parsed.has_model && !ParseModels(parsed.model, options.models)) {
        return 2;
    }
    const std::vector<Finding> findings = CheckPatch(parsed.dir, options);
    const std::string out =
        Has(parsed.flags, "--json") ? FindingsJson(parsed.dir, findings) : FindingsText(findings);
    std::fputs(out.c_str(), stdout);
    // The exit status depends only on the findings, so it is the same for text and JSON output.
    return ExitCodeOf(findings);
}
