/*
 * Asks the updater's own upgrade gate how it would treat a patch with the given major version and
 * build. It uses fixed representative installed systems plus rows built around the patch's build.
 * Each row becomes a VersionRecord that is passed with the patch record to UPDTUpgradePathVerdict,
 * and Outcome turns each verdict into an informational finding. A separate call with both flags at
 * 1 reports the same-build reinstall. A warning is added when no row is accepted.
 */
#include "tools/updater_patch/patchtool.h"
#include "updater/checks/gate.h"
#include "updater/version_record.h"

namespace vela::patchtool {

namespace {

// Label is used only in the finding's text, while major, minor and build fill the system record.
struct Installed {
    std::string label;
    int32_t major;
    int32_t minor;
    int32_t build;
};

// A null sentence is shown as empty quotes. Unlisted verdicts are shown by number only.
std::string Outcome(int verdict, const char *sentence) {
    switch (verdict) {
        case 0:
            return "accepted";
        case UPDT_GATE_ERR_TOO_OLD:
            return "refused with result 20; the user reads \"" +
                   std::string(sentence ? sentence : "") + "\"";
        case UPDT_GATE_ERR_MAJOR:
            return "refused with result 13 (major version 1 or less), no message";
        case UPDT_GATE_ERR_NOT_NEWER:
            return "refused with result 10 (not newer than the installed build), no message";
        default:
            return "refused with result " + std::to_string(verdict);
    }
}

}  // namespace

std::vector<Finding> UpgradePathFindings(int32_t patch_major, int32_t patch_build) {
    PatchVersionRecord patch{};
    patch.majorversion = patch_major;
    patch.buildnumber = patch_build;

    // One representative installed system per range the gate tells apart; the verdict
    // on each comes from the updater's own gate.
    std::vector<Installed> rows = {
        {"installed 1.x", 1, 0, 7400},
        {"installed 2.0 or older, build up to 7320", 2, 0, 3000},
        {"installed 2.1 to 4.2, build up to 7320", 2, 1, 3000},
        {"installed 4.3 to 4.99, build up to 7320", 4, 3, 4000},
        {"installed 5.0 or later, build up to 5564", 5, 2, 5564},
        {"installed 5.0 or later, build 5565 to 7320", 6, 0, 7320},
    };
    // Emitted only when at least one build lies between 7321 and the patch's build. For example,
    // patch build 7400 gives "7321 to 7399", while 7321 gives no row.
    if (patch_build - 1 >= 7321) {
        rows.push_back({"installed build 7321 to " + std::to_string(patch_build - 1), 6, 0, 7321});
    }
    rows.push_back({"installed build " + std::to_string(patch_build) + " (the same build)", 6, 0,
                    patch_build});
    rows.push_back({"installed build " + std::to_string(patch_build + 1) + " or later", 6, 0,
                    patch_build + 1});

    std::vector<Finding> findings;
    bool any_accepted = false;
    for (const Installed &row : rows) {
        VersionRecord sys{};
        sys.majorversion = row.major;
        sys.minorversion = row.minor;
        // For example, 4.3 gives 403 and 2.1 gives 201; minor is reduced modulo 100.
        sys.versionNumber = row.major * 100 + row.minor % 100;
        sys.buildnumber = row.build;
        const char *sentence = nullptr;
        // Both flags are 0 here, and the gate may set sentence for the too-old case.
        const int verdict = UPDTUpgradePathVerdict(sys, patch, 0, 0, &sentence);
        any_accepted = any_accepted || verdict == 0;
        findings.push_back({Severity::kInfo, "upgrade-path", "VERSION",
                            "upgrade path: " + row.label + ": " + Outcome(verdict, sentence)});
    }
    // Network installation and the disk check allow a reinstall of the same build.
    VersionRecord same{};
    // Only a system at exactly the patch's build is tried for the reinstall row.
    same.majorversion = 6;
    same.versionNumber = 600;
    same.buildnumber = patch_build;
    const int reinstall = UPDTUpgradePathVerdict(same, patch, 1, 1, nullptr);
    findings.push_back({Severity::kInfo, "upgrade-path", "VERSION",
                        "upgrade path, network installation: installed build up to " +
                            std::to_string(patch_build) + ": " + Outcome(reinstall, nullptr)});
    // Only the rows in the loop count; the reinstall result is not considered.
    if (!any_accepted) {
        findings.push_back({Severity::kWarning, "upgrade-path-none", "VERSION",
                            "no installed system can take this patch as an update"});
    }
    return findings;
}

}  // namespace vela::patchtool
