/*
 * Judges a patch directory without changing it and returns findings at error, warning and info
 * severity. CheckIdentity runs first, because the models it settles on feed the boot loader and
 * boot space checks. Then come file names, boot loader files, the updater and boot files, the
 * manifest against the files present and against the updater's grep searches, VERSION, texts, and
 * the archives' sizes and contents. Last, if build would refuse the patch, each "run updater-patch
 * build" advice is rewritten to name what build refuses first, and a version summary and upgrade
 * path findings are added when VERSION parses.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include <sys/stat.h>

#include "boot/checksum.h"
#include "tools/updater_patch/patchtool.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_file.h"

namespace vela::patchtool {

namespace {

// The patch's own archives and signatures; the recovery patch leaves them out.
const std::set<std::string> kNotRecovered = {"hda1.tgz",      "indexdb.txz",  "velahdpack_img.txz",
                                             "checksum.vela", "Velanova.sig", "RedBoot.msys"};

// The third field of a manifest line: the name it lists.
std::string ListedName(const std::string &line) {
    // Fields are separated by runs of spaces or tabs. For "a  b\tc d" the third field is "c". A
    // line with fewer than three fields gives "".
    size_t pos = 0;
    std::string field;
    for (int i = 0; i < 3; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) {
            return "";
        }
        // std::min turns npos into the line's end when the last field runs to it.
        const size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        field = line.substr(pos, end - pos);
        pos = end;
    }
    return field;
}

// Whether "grep -i KEY" finds `key` in `line`: the key is a basic regular expression, in
// which the "." of a file name matches any character.
bool GrepFinds(std::string_view line, std::string_view key) {
    // Only a '.' in the key is a wildcard. Case is ignored, as with grep -i.
    auto same = [](char a, char b) {
        return b == '.' || std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
    };
    // An empty key matches any line, and a key longer than the line matches none.
    if (key.empty() || line.size() < key.size()) {
        return key.empty();
    }
    // Every starting offset is tried. The key "stage2" thus matches a line that lists
    // "stage2.old", which is the ambiguity CheckSearches reports.
    for (size_t at = 0; at + key.size() <= line.size(); ++at) {
        size_t i = 0;
        while (i < key.size() && same(line[at + i], key[i])) {
            ++i;
        }
        if (i == key.size()) {
            return true;
        }
    }
    return false;
}

// The updater gathers the manifest lines of each boot image and boot loader file with
// "grep -i NAME checksum.vela"; a line of another file that matches goes with it onto the
// boot device, whose verification then looks for a file that is not there.
void CheckSearches(const std::vector<DirEntry> &entries, const std::vector<LineVerdict> &lines,
                   std::vector<Finding> &out) {
    // Keys are collected only for the boot images and loader files that are present, whatever
    // their type.
    std::vector<std::pair<std::string, std::string>> keys;  // key, what takes it
    for (const BootImage &image : BootImages()) {
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const DirEntry &e) { return e.name == image.file; })) {
            keys.emplace_back(image.key, "the boot partition");
        }
    }
    for (const char *loader : {"stage2", "grub.oldmodel"}) {
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const DirEntry &e) { return e.name == loader; })) {
            keys.emplace_back(loader, "the factory partition");
        }
    }
    for (const auto &[key, device] : keys) {
        for (const LineVerdict &line : lines) {
            const std::string name = ListedName(line.text);
            // The key's own line, trailer lines starting with '#' and lines without a name field
            // are skipped. The whole line is searched, as grep does, not only the name field.
            if (name.empty() || name == key || line.text[0] == '#' || !GrepFinds(line.text, key)) {
                continue;
            }
            out.push_back({Severity::kError, "manifest-search-ambiguous", name,
                           "its checksum.vela line also matches the updater's search for \"" + key +
                               "\" (grep -i): it goes onto " + device +
                               " with that file, and the verification there fails (result 21); "
                               "rename " +
                               name});
        }
    }
}

void CheckManifest(const std::string &dir, const std::vector<DirEntry> &entries,
                   std::vector<Finding> &out) {
    // lstat is used, so a symbolic link named checksum.vela counts as not a regular file.
    struct stat st {};
    if (::lstat((dir + "/" + VELA_CHECKSUM_FILE).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.push_back({Severity::kError, "manifest-missing", VELA_CHECKSUM_FILE,
                       "missing or not a regular file; nothing can be verified: run "
                       "updater-patch build"});
        return;
    }
    std::vector<LineVerdict> lines;
    // VerifyManifest gives one verdict per line, with code 0 for a line that verifies, and an
    // overall result.
    const int verdict = VerifyManifest(dir, lines);
    // The grep ambiguity is judged on every line, whether or not it verified.
    CheckSearches(entries, lines, out);
    std::set<std::string> listed;
    for (const LineVerdict &line : lines) {
        const std::string name = ListedName(line.text);
        // A failing line still counts its name as listed, so that file is reported once, as a
        // mismatch, and not also as unlisted.
        if (line.code == 0) {
            listed.insert(name);
            continue;
        }
        if (!name.empty()) {
            listed.insert(name);
        }
        const std::string what = line.text.empty()     ? "an empty line"
                                 : line.text[0] == '#' ? "the trailer"
                                                       : "the line of \"" + name + "\"";
        std::string why;
        // MismatchText explains data lines. A file that is missing, the trailer and empty lines
        // fall back to the text of the code.
        if (!line.text.empty() && line.text[0] != '#' && line.code != VLIBC_ERR_STAT) {
            why = MismatchText(dir, line.text);
        }
        if (why.empty()) {
            why = CodeText(line.code);
        }
        out.push_back({Severity::kError,
                       line.code == VLIBC_ERR_STAT ? "manifest-file-missing" : "manifest-mismatch",
                       name.empty() ? VELA_CHECKSUM_FILE : name,
                       "checksum.vela line " + std::to_string(line.line_number) + ": " + what +
                           " does not verify: " + why});
    }
    // An overall failure that no single line accounts for is reported once, against the manifest
    // itself.
    if (verdict != 0 && std::none_of(lines.begin(), lines.end(),
                                     [](const LineVerdict &l) { return l.code != 0; })) {
        out.push_back(
            {Severity::kError, "manifest-mismatch", VELA_CHECKSUM_FILE,
             "the manifest does not verify: " + CodeText(verdict) + ": run updater-patch build"});
    }

    for (const DirEntry &entry : entries) {
        if (entry.type == EntryType::kDirectory || entry.name == VELA_CHECKSUM_FILE) {
            continue;
        }
        bool reported = false;
        for (const BootImage &image : BootImages()) {
            // A boot image counts as listed only under its key.
            if (image.file != entry.name || listed.count(image.key)) {
                continue;
            }
            // When the key differs from the file name (a "vender" file listed as "vendor"),
            // reported stays false. The file is then also judged under its own name below, and can
            // get a second finding.
            reported = image.key == entry.name;
            // The system archive goes to the boot partition only on models that boot
            // from eMMC; elsewhere its line is never looked for.
            if (image.file == "hda1.tgz") {
                out.push_back({Severity::kWarning, "manifest-unlisted", entry.name,
                               "not in checksum.vela: models that boot from eMMC cannot install "
                               "it on the boot partition (run updater-patch build)"});
            } else {
                out.push_back({Severity::kError, "manifest-unlisted", entry.name,
                               "not in checksum.vela under \"" + image.key +
                                   "\": the boot partition install stops (no checksum line); "
                                   "run updater-patch build"});
            }
        }
        if (reported || listed.count(entry.name)) {
            continue;
        }
        // Regular files the recovery patch backs up are errors when unlisted. Links, other types
        // and the patch's own archives and signatures are warnings.
        if (entry.type == EntryType::kRegular && !kNotRecovered.count(entry.name)) {
            out.push_back({Severity::kError, "manifest-unlisted", entry.name,
                           "not in checksum.vela: the recovery patch backup fails (fatal on "
                           "dual-head systems) and the file is never verified; run "
                           "updater-patch build"});
        } else {
            out.push_back({Severity::kWarning, "manifest-unlisted", entry.name,
                           "not in checksum.vela (run updater-patch build)"});
        }
    }
}

// The name rules are the same as BuildRefusals applies, so check and build agree on which names
// pass.
void CheckNames(const std::vector<DirEntry> &entries, std::vector<Finding> &out) {
    for (const DirEntry &entry : entries) {
        if (entry.type == EntryType::kDirectory) {
            continue;
        }
        if (entry.name.size() >= kNameSlot) {
            out.push_back({Severity::kError, "name-too-long", entry.name,
                           "the name is " + std::to_string(entry.name.size()) +
                               " bytes; the updater's name slot holds " +
                               std::to_string(kNameSlot - 1) +
                               " (the recovery patch listing fails)"});
        }
        if (entry.name.find_first_of(" \t\n") != std::string::npos) {
            out.push_back({Severity::kError, "name-blank", entry.name,
                           "a name with a space, tab or line feed cannot be listed in "
                           "checksum.vela"});
        }
    }
    for (const BootImage &image : BootImages()) {
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const DirEntry &e) { return e.name == image.file; });
        if (it == entries.end()) {
            if (image.required) {
                out.push_back(
                    {Severity::kError, "boot-image-missing", image.file,
                     "missing: the updater stops (\"Lake of " + image.file + " for upgrade\")"});
            }
        } else if (it->type == EntryType::kSymlink) {
            out.push_back({Severity::kError, "boot-image-type", image.file,
                           "a symbolic link where a boot image must be"});
        } else if (it->type != EntryType::kRegular) {
            out.push_back({Severity::kError, "boot-image-type", image.file,
                           "not a regular file where a boot image must be"});
        }
    }
}

// A symbolic link or directory with the name does not count.
bool HasRegular(const std::vector<DirEntry> &entries, const char *name) {
    return std::any_of(entries.begin(), entries.end(), [name](const DirEntry &e) {
        return e.name == name && e.type == EntryType::kRegular;
    });
}

bool IsOldModel(std::string_view model) {
    return std::any_of(std::begin(kOldModels), std::end(kOldModels),
                       [&model](const char *old) { return model == old; });
}

// The boot loader of the factory partition comes from "stage2" on most models and from
// "grub.oldmodel" on the two old ones. With "stage2" present the factory update compares
// GRUB_VER versions, and a newer one makes it rewrite the boot loader from the model's file:
// without "grub.oldmodel" that fails on the old models (result 21).
void CheckBootLoader(const std::string &dir, const std::vector<DirEntry> &entries,
                     const std::vector<const Model *> &models, std::vector<Finding> &out) {
    const bool stage2 = HasRegular(entries, "stage2");
    const bool oldmodel = HasRegular(entries, "grub.oldmodel");
    // old_models holds when any chosen model is old, and new_models when any is not. With no
    // models at all, all_of is true, so both are false.
    const bool old_models = std::any_of(models.begin(), models.end(),
                                        [](const Model *m) { return IsOldModel(m->name); });
    const bool new_models = !std::all_of(models.begin(), models.end(),
                                         [](const Model *m) { return IsOldModel(m->name); });
    if (!oldmodel && old_models) {
        out.push_back({Severity::kError, "grub-oldmodel-missing", "grub.oldmodel",
                       "missing: the factory update of the models HX210+ and HX420rx+ fails "
                       "(result 21) whenever it must rewrite their boot loader; add "
                       "grub.oldmodel, or name the models with --model if the patch is not "
                       "for them"});
    }
    // stage2 is asked for when a newer model is among those checked, or when grub.oldmodel shows
    // the patch carries boot loaders at all.
    if (!stage2 && (new_models || oldmodel)) {
        out.push_back({Severity::kWarning, "stage2-missing", "stage2",
                       "missing: the factory update never compares boot loader versions, so "
                       "no model gets the new boot loader, and models other than HX210+ and "
                       "HX420rx+ fail (result 21) where an old installed build forces a "
                       "rewrite; add stage2"});
    }
    // With neither loader file present, GRUB_VER has nothing to version.
    if (!stage2 && !oldmodel) {
        return;
    }
    // The factory update reads GRUB_VERSION (1 to 99) from the patch's GRUB_VER.
    const std::string grub_ver = dir + "/GRUB_VER";
    char buf[64] = {};
    if (!HasRegular(entries, "GRUB_VER")) {
        out.push_back({Severity::kWarning, "grub-ver-missing", "GRUB_VER",
                       "missing: the factory update takes the new boot loader version as -1 "
                       "and rewrites the boot loader only where an old installed build forces "
                       "it; add GRUB_VER with GRUB_VERSION=\"N\" (1 to 99)"});
    } else if (VLIBCFileGetKeyValue(grub_ver.c_str(), "GRUB_VERSION", buf, sizeof buf, 0) <= 0) {
        out.push_back({Severity::kWarning, "grub-ver-invalid", "GRUB_VER",
                       "no readable key \"GRUB_VERSION\": the factory update takes the new boot "
                       "loader version as -1 and never installs it by version"});
    } else {
        char *end = nullptr;
        const long version = std::strtol(buf, &end, 10);
        // The whole value must parse as a number in range: "5a" fails the end test, "" fails end
        // == buf, and "100" fails the range. strtol does accept leading blanks and a sign, so " 7"
        // passes.
        if (end == buf || *end != '\0' || version < 1 || version > 99) {
            out.push_back({Severity::kWarning, "grub-ver-invalid", "GRUB_VER",
                           std::string("GRUB_VERSION is \"") + buf +
                               "\", not a number from 1 to 99: the factory update takes the "
                               "new boot loader version as -1 and never installs it by version"});
        }
    }
}

void CheckArchives(const std::string &dir, std::vector<Finding> &out) {
    // The same ExtractSizes that build uses gives the actual sizes, so a freshly built patch
    // agrees with itself.
    int64_t actual[4] = {};
    std::string error;
    if (!ExtractSizes(dir, actual, error)) {
        const std::string file = error.substr(0, error.find(':'));
        out.push_back(
            {Severity::kError, "archive-not-xz", file, error.substr(error.find(':') + 2)});
        return;
    }
    // Index-aligned with kSizeKeys. "packages" is not one of the archives tested for tar content
    // below.
    const char *sources[4] = {"hda1.tgz", "packages", "indexdb.txz", "velahdpack_img.txz"};
    const std::string version = dir + "/VERSION";
    for (int i = 0; i < 4; ++i) {
        char buf[128] = {};
        // A key that is absent is skipped here. Its absence is reported with the VERSION keys.
        if (VLIBCFileGetKeyValue(version.c_str(), kSizeKeys[i], buf, sizeof buf, 0) <= 0) {
            continue;  // reported with the VERSION keys
        }
        // strtoll gives 0 for a value that is not a number, which then shows up as a mismatch
        // unless the archive really takes 0 KiB.
        const long long recorded = std::strtoll(buf, nullptr, 10);
        if (recorded != actual[i]) {
            out.push_back({Severity::kError, "extract-size", sources[i],
                           std::string(kSizeKeys[i]) + " is " + std::to_string(recorded) +
                               " KiB in VERSION but " + sources[i] + " takes " +
                               std::to_string(actual[i]) +
                               " KiB (the unpack-or-move choice and the capacity checks use "
                               "it): run updater-patch build"});
        }
    }
    // Every archive is unpacked or read as a tar on the appliance: an xz stream of anything
    // else installs without complaint and breaks the next boot.
    for (const char *archive : {"hda1.tgz", "indexdb.txz", "velahdpack_img.txz"}) {
        const std::string path = dir + "/" + archive;
        struct stat st {};
        // An archive that cannot be lstat'ed is not tested here.
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        bool cut = false;
        // On failure, `cut` tells a stream that ends early apart from a complete stream that is
        // not a tar.
        if (XzHoldsTar(path, error, cut)) {
            continue;
        }
        if (cut) {
            out.push_back({Severity::kError, "archive-truncated", archive,
                           error + ": the update stages it without complaint and the next "
                                   "boot unpacks an incomplete tree; pack the tree with tar "
                                   "again, compress it with xz and run updater-patch build"});
        } else {
            out.push_back({Severity::kError, "archive-not-tar", archive,
                           error + ": the update stages it as it is; pack the tree with tar "
                                   "and compress it with xz"});
        }
    }
    XzArchive info;
    const std::string system = dir + "/hda1.tgz";
    struct stat st {};
    // The warning needs a single block larger than kBlockBytes; a smaller archive would be one
    // block anyway.
    if (::lstat(system.c_str(), &st) == 0 && ReadXzArchive(system, info, error) &&
        info.blocks == 1 && info.uncompressed > kBlockBytes) {
        out.push_back({Severity::kWarning, "archive-single-block", "hda1.tgz",
                       "a single compressed block: staging cannot use more than one core "
                       "(updater-patch build recompresses it by default)"});
    }
}

// The updater compares this many characters of the two identities.
constexpr size_t kUniqueCompared = 128;

// Joins the names with ", " in the order given, as KnownModelNames does for the whole table.
std::string ModelList(const std::vector<const Model *> &models) {
    std::string names;
    for (const Model *model : models) {
        names += (names.empty() ? "" : ", ") + std::string(model->name);
    }
    return names;
}

// The models the patch is judged for: those asked for, else those whose identity the
// patch's VERSION carries (every known model when it carries none). A model whose identity
// differs from the patch's refuses it at the analysis (result 12).
std::vector<const Model *> CheckIdentity(const std::string &dir, const CheckOptions &options,
                                         std::vector<Finding> &out, std::string &summary) {
    // Names that FindModel does not know are dropped here without a finding.
    std::vector<const Model *> asked;
    for (const std::string &name : options.models) {
        if (const Model *model = FindModel(name)) {
            asked.push_back(model);
        }
    }
    std::vector<const Model *> all;
    for (const Model &model : KnownModels()) {
        all.push_back(&model);
    }
    const std::string version = dir + "/VERSION";
    // The buffer holds kUniqueCompared characters and the terminator.
    char unique[kUniqueCompared + 1] = {};
    if (VLIBCFileGetKeyValue(version.c_str(), "unique", unique, sizeof unique, 0) <= 0) {
        return asked.empty() ? all : asked;  // reported with the VERSION keys
    }
    std::vector<const Model *> carried;
    for (const Model *model : all) {
        // Several models may share one identity, and each of them is carried.
        if (std::strncmp(unique, model->unique, kUniqueCompared) == 0) {
            carried.push_back(model);
        }
    }
    const std::string quoted = std::string("\"") + unique + "\"";
    if (carried.empty()) {
        std::string known;
        for (const Model *model : all) {
            known += (known.empty() ? "" : ", ") + std::string(model->name) + " \"" +
                     model->unique + "\"";
        }
        summary = "unique " + quoted + ", which no known model carries";
        out.push_back({Severity::kError, "model-unknown", "VERSION",
                       "unique is " + quoted + ", the identity of no known model (" + known +
                           "): every appliance refuses the patch (result 12); set the unique "
                           "of the model it is for in VERSION and run updater-patch build"});
        // When the identity is unknown, the asked models are judged if any were given, otherwise
        // every known model.
        return asked.empty() ? all : asked;
    }
    summary = (carried.size() == 1 ? "the model " : "the models ") + ModelList(carried) +
              " (unique " + quoted + ")";
    // Each asked model that does not carry the patch's identity gets its own finding, which
    // suggests the first carrying model as the one to try.
    for (const Model *model : asked) {
        if (std::find(carried.begin(), carried.end(), model) != carried.end()) {
            continue;
        }
        out.push_back(
            {Severity::kError, "model-mismatch", "VERSION",
             "unique is " + quoted + ", not " + model->name + "'s \"" + model->unique +
                 "\": " + model->name + " refuses the patch (result 12); it is a patch for " +
                 ModelList(carried) + ": check and try it with --model " + carried.front()->name +
                 ", or set unique=\"" + model->unique +
                 "\" in VERSION and run updater-patch build to make it one for " + model->name});
    }
    // The asked models win over the ones the identity names, so --model can widen or narrow the
    // check.
    return asked.empty() ? carried : asked;
}

}  // namespace

std::vector<Finding> CheckPatch(const std::string &dir, const CheckOptions &options) {
    std::vector<Finding> out;
    const auto entries = ListPatchDir(dir);
    if (!entries) {
        out.push_back({Severity::kError, "patch-unreadable", dir,
                       "cannot read the directory: " + std::string(std::strerror(errno))});
        return out;
    }
    std::string identity;
    // The identity comes first because the model list it returns drives the boot loader and boot
    // space checks.
    const std::vector<const Model *> models = CheckIdentity(dir, options, out, identity);
    out.push_back({Severity::kInfo, "models-checked", dir,
                   "checked for " + ModelList(models) +
                       (!options.models.empty() ? " (named with --model)"
                        : identity.empty() || identity.rfind("unique", 0) == 0
                            ? " (every known model: the patch names none of them)"
                            : " (the models its unique names; --model names others)")});
    CheckNames(*entries, out);
    CheckBootLoader(dir, *entries, models, out);
    // The three result vectors are copied into an initializer list and appended in order.
    for (auto &&found :
         {UpdaterProblems(dir), EmptyBootFiles(dir), BootSpaceProblems(dir, models)}) {
        out.insert(out.end(), found.begin(), found.end());
    }
    CheckManifest(dir, *entries, out);
    const std::vector<Finding> version = VersionProblems(dir);
    out.insert(out.end(), version.begin(), version.end());
    const std::vector<Finding> texts = TextProblems(dir);
    out.insert(out.end(), texts.begin(), texts.end());
    CheckArchives(dir, out);

    // "run updater-patch build" is advice only when build takes the patch: otherwise say
    // what build refuses first.
    const std::vector<Finding> refusals = BuildRefusals(dir);
    if (!refusals.empty()) {
        std::string first;
        std::set<std::string> named;
        for (const Finding &refusal : refusals) {
            const std::string what = refusal.file + ": " + refusal.code;
            // Each "file: code" pair is named once, in the order first seen. Two refusals with the
            // same file and code give a single entry.
            if (named.insert(what).second) {
                first += (first.empty() ? "" : "; ") + what;
            }
        }
        constexpr std::string_view kBuild = "run updater-patch build";
        for (Finding &finding : out) {
            const size_t at = finding.text.find(kBuild);
            if (at != std::string::npos) {
                // Only the first occurrence of the advice in each text is replaced.
                finding.text.replace(at, kBuild.size(),
                                     "mend what updater-patch build refuses first (" + first +
                                         "), then run updater-patch build");
            }
        }
    }
    PatchVersionRecord record{};
    int err = 0;
    // The summary and the upgrade path findings are added only when GetPatchVersionInfo returns 0.
    if (GetPatchVersionInfo(dir.c_str(), &record, &err) == 0) {
        out.push_back({Severity::kInfo, "version-summary", "VERSION",
                       "built for " + identity + ", version " +
                           std::to_string(record.majorversion) + "." +
                           std::to_string(record.minorversion) + " build " +
                           std::to_string(record.buildnumber)});
        const auto path = UpgradePathFindings(record.majorversion, record.buildnumber);
        out.insert(out.end(), path.begin(), path.end());
    }
    return out;
}

}  // namespace vela::patchtool
