#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <sys/stat.h>

#include "boot/checksum.h"
#include "tools/updater_patch/patchtool.h"
#include "updater/updater_util.h"
#include "vlibc/vlibc_file.h"

namespace vela::patchtool {

namespace {

// The patch's own archives and signatures; the recovery patch leaves them out.
const std::set<std::string> kNotRecovered = {"hda1.tgz",      "indexdb.txz",  "velahdpack_img.txz",
                                             "checksum.vela", "Velanova.sig", "RedBoot.msys"};

// The third field of a manifest line: the name it lists.
std::string ListedName(const std::string &line) {
    size_t pos = 0;
    std::string field;
    for (int i = 0; i < 3; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) {
            return "";
        }
        const size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        field = line.substr(pos, end - pos);
        pos = end;
    }
    return field;
}

void CheckManifest(const std::string &dir, const std::vector<DirEntry> &entries,
                   std::vector<Finding> &out) {
    struct stat st {};
    if (::lstat((dir + "/" + VELA_CHECKSUM_FILE).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.push_back({Severity::kError, VELA_CHECKSUM_FILE,
                       "missing or not a regular file; nothing can be verified"});
        return;
    }
    std::vector<LineVerdict> lines;
    const int verdict = VerifyManifest(dir, lines);
    std::set<std::string> listed;
    for (const LineVerdict &line : lines) {
        const std::string name = ListedName(line.text);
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
        out.push_back({Severity::kError, name.empty() ? VELA_CHECKSUM_FILE : name,
                       "checksum.vela line " + std::to_string(line.line_number) + ": " + what +
                           " does not verify: " + CodeText(line.code)});
    }
    if (verdict != 0 && std::none_of(lines.begin(), lines.end(),
                                     [](const LineVerdict &l) { return l.code != 0; })) {
        out.push_back({Severity::kError, VELA_CHECKSUM_FILE,
                       "the manifest does not verify: " + CodeText(verdict)});
    }

    for (const DirEntry &entry : entries) {
        if (entry.type == EntryType::kDirectory || entry.name == VELA_CHECKSUM_FILE) {
            continue;
        }
        bool reported = false;
        for (const BootImage &image : BootImages()) {
            if (image.file != entry.name || listed.count(image.key)) {
                continue;
            }
            reported = image.key == entry.name;
            // The system archive goes to the boot partition only on models that boot
            // from eMMC; elsewhere its line is never looked for.
            if (image.file == "hda1.tgz") {
                out.push_back({Severity::kWarning, entry.name,
                               "not in checksum.vela: models that boot from eMMC cannot install "
                               "it on the boot partition"});
            } else {
                out.push_back({Severity::kError, entry.name,
                               "not in checksum.vela under \"" + image.key +
                                   "\": the boot partition install stops (no checksum line)"});
            }
        }
        if (reported || listed.count(entry.name)) {
            continue;
        }
        if (entry.type == EntryType::kRegular && !kNotRecovered.count(entry.name)) {
            out.push_back({Severity::kError, entry.name,
                           "not in checksum.vela: the recovery patch backup fails (fatal on "
                           "dual-head systems) and the file is never verified"});
        } else {
            out.push_back({Severity::kWarning, entry.name, "not in checksum.vela"});
        }
    }
}

void CheckNames(const std::vector<DirEntry> &entries, std::vector<Finding> &out) {
    for (const DirEntry &entry : entries) {
        if (entry.type == EntryType::kDirectory) {
            continue;
        }
        if (entry.name.size() >= kNameSlot) {
            out.push_back({Severity::kError, entry.name,
                           "the name is " + std::to_string(entry.name.size()) +
                               " bytes; the updater's name slot holds " +
                               std::to_string(kNameSlot - 1) +
                               " (the recovery patch listing fails)"});
        }
        if (entry.name.find_first_of(" \t\n") != std::string::npos) {
            out.push_back({Severity::kError, entry.name,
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
                    {Severity::kError, image.file,
                     "missing: the updater stops (\"Lake of " + image.file + " for upgrade\")"});
            }
        } else if (it->type == EntryType::kSymlink) {
            out.push_back(
                {Severity::kError, image.file, "a symbolic link where a boot image must be"});
        } else if (it->type != EntryType::kRegular) {
            out.push_back(
                {Severity::kError, image.file, "not a regular file where a boot image must be"});
        }
    }
}

// The boot loader of the factory partition comes from "stage2" on most models and from
// "grub.oldmodel" on the two old ones; a patch without it fails the factory update there
// whenever the boot loader must be rewritten (an old installed build, a newer GRUB_VER).
// Whether those models take the patch at all depends on its "unique", so this only informs.
void CheckBootLoader(const std::vector<DirEntry> &entries, std::vector<Finding> &out) {
    auto has = [&entries](const char *name) {
        return std::any_of(entries.begin(), entries.end(), [name](const DirEntry &e) {
            return e.name == name && e.type == EntryType::kRegular;
        });
    };
    if (!has("updater")) {
        out.push_back({Severity::kError, "updater",
                       "missing: the patch's own updater program is what installs it"});
    }
    if (has("stage2") && !has("grub.oldmodel")) {
        out.push_back({Severity::kInfo, "grub.oldmodel",
                       "missing: if the models HX210+ or HX420rx+ take this patch, their factory "
                       "update fails (result 21) whenever it must rewrite the boot loader"});
    }
    if (!has("stage2") && has("grub.oldmodel")) {
        out.push_back({Severity::kInfo, "stage2",
                       "missing: models other than HX210+ and HX420rx+ never get a new boot "
                       "loader from this patch"});
    }
}

void CheckArchives(const std::string &dir, std::vector<Finding> &out) {
    int64_t actual[4] = {};
    std::string error;
    if (!ExtractSizes(dir, actual, error)) {
        const std::string file = error.substr(0, error.find(':'));
        out.push_back({Severity::kError, file, error.substr(error.find(':') + 2)});
        return;
    }
    const char *sources[4] = {"hda1.tgz", "packages", "indexdb.txz", "velahdpack_img.txz"};
    const std::string version = dir + "/VERSION";
    for (int i = 0; i < 4; ++i) {
        char buf[128] = {};
        if (VLIBCFileGetKeyValue(version.c_str(), kSizeKeys[i], buf, sizeof buf, 0) <= 0) {
            continue;  // reported with the VERSION keys
        }
        const long long recorded = std::strtoll(buf, nullptr, 10);
        if (recorded != actual[i]) {
            out.push_back({Severity::kError, sources[i],
                           std::string(kSizeKeys[i]) + " is " + std::to_string(recorded) +
                               " KiB in VERSION but " + sources[i] + " takes " +
                               std::to_string(actual[i]) +
                               " KiB (the unpack-or-move choice and the capacity checks use it)"});
        }
    }
    XzArchive info;
    const std::string system = dir + "/hda1.tgz";
    struct stat st {};
    if (::lstat(system.c_str(), &st) == 0 && ReadXzArchive(system, info, error) &&
        info.blocks == 1 && info.uncompressed > kBlockBytes) {
        out.push_back({Severity::kWarning, "hda1.tgz",
                       "a single compressed block: staging cannot use more than one core "
                       "(updater-patch build --split-blocks recompresses it)"});
    }
}

}  // namespace

std::vector<Finding> CheckPatch(const std::string &dir) {
    std::vector<Finding> out;
    const auto entries = ListPatchDir(dir);
    if (!entries) {
        out.push_back({Severity::kError, "",
                       "cannot read the directory: " + std::string(std::strerror(errno))});
        return out;
    }
    CheckNames(*entries, out);
    CheckBootLoader(*entries, out);
    CheckManifest(dir, *entries, out);
    const std::vector<Finding> version = VersionProblems(dir);
    out.insert(out.end(), version.begin(), version.end());
    CheckArchives(dir, out);

    PatchVersionRecord record{};
    int err = 0;
    if (GetPatchVersionInfo(dir.c_str(), &record, &err) == 0) {
        out.push_back({Severity::kInfo, "VERSION",
                       std::string("built for the model \"") + record.unique + "\", version " +
                           std::to_string(record.majorversion) + "." +
                           std::to_string(record.minorversion) + " build " +
                           std::to_string(record.buildnumber)});
        const auto path = UpgradePathFindings(record.majorversion, record.buildnumber);
        out.insert(out.end(), path.begin(), path.end());
    }
    return out;
}

}  // namespace vela::patchtool
