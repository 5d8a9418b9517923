/*
 * Builds an updater patch in place, after first deciding whether it may. BuildRefusals gathers
 * every error that must stop a build; check mode runs it too. BuildPatch writes nothing until
 * those refusals are clear and the directory is writable. It then measures the archives' extract
 * sizes, writes them into VERSION and judges VERSION again. Next it may recompress hda1.tgz, and
 * last it rewrites checksum.vela by writing a temporary file and renaming it over the old one.
 * BuildReport collects refusals and notes along the way and prints them once, as text or JSON,
 * when Finish returns exit code 0 or 2.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <json-c/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_raii.h"

namespace vela::patchtool {

namespace {

// The names a file is listed under: its own, and for a boot image also the key the
// updater searches for when it copies it to the boot partition ("vender" as "vendor").
std::vector<std::string> ListedNames(const std::string &name) {
    // The file's own name comes first, so the first line written for it is the line ManifestLine
    // made, unchanged.
    std::vector<std::string> names{name};
    for (const BootImage &image : BootImages()) {
        if (image.file == name && image.key != name) {
            names.push_back(image.key);
        }
    }
    return names;
}

// The whole manifest is built in memory first, then written beside the old one and renamed over
// it, so a reader sees either the old file or the new one, never half of either. `listed` counts
// files, not lines.
bool WriteManifest(const std::string &dir, const std::vector<DirEntry> &entries, int &listed,
                   std::string &error, ProgressLine &progress) {
    std::string text;
    listed = 0;
    for (const DirEntry &entry : entries) {
        // The manifest cannot list its own checksum, and directories are not listed at all.
        if (entry.type == EntryType::kDirectory || entry.name == VELA_CHECKSUM_FILE) {
            continue;
        }
        progress.Show("checksum.vela: " + entry.name);
        std::string line;
        if (!ManifestLine(dir, entry.name, line, error)) {
            error = entry.name + ": " + error;
            return false;
        }
        for (const std::string &name : ListedNames(entry.name)) {
            // The line of the file under another name: only the name field differs.
            const size_t start = line.find(' ', line.find(' ') + 1) + 1;
            text += line.substr(0, start) + name + line.substr(start + entry.name.size());
        }
        // A boot image listed under a second key writes two lines but is counted once.
        ++listed;
    }
    const std::string path = dir + "/" + VELA_CHECKSUM_FILE;
    std::string tmp = path + ".XXXXXX";
    // The temporary file is made in the same directory so that rename stays within one filesystem.
    vlibc::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
        error = path + ": cannot write its new content beside it: " + std::strerror(errno);
        return false;
    }
    // The steps short-circuit, so errno is that of the first step to fail. fchmod is needed
    // because mkostemp creates the file with mode 0600. On any failure the temporary file is
    // removed and the old manifest stays as it was.
    if (!WriteAll(fd.get(), text) || ::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Whether a file can be made in `dir`: a scratch file is made and removed at once.
bool DirWritable(const std::string &dir, std::string &error) {
    // The leading dot and random suffix keep the probe from clashing with a patch file. UniqueFd
    // closes it on return.
    std::string probe = dir + "/.updater-patch.XXXXXX";
    vlibc::UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
    if (!fd) {
        error = std::strerror(errno);
        return false;
    }
    ::unlink(probe.c_str());
    return true;
}

// This matches a finding's text that names one of the size keys in double quotes. Build fills
// those keys itself, so such VERSION errors do not refuse it.
bool IsSizeKey(std::string_view text) {
    for (const char *key : kSizeKeys) {
        if (text.find(std::string("\"") + key + "\"") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns every refusal, not just the first. It stops early only when the directory cannot be
// listed or VERSION is absent. No file is written here.
std::vector<Finding> BuildRefusals(const std::string &dir) {
    std::vector<Finding> refusals;
    const auto refuse = [&refusals](const char *code, const std::string &file,
                                    const std::string &text) {
        refusals.push_back({Severity::kError, code, file, text});
    };
    const auto entries = ListPatchDir(dir);
    if (!entries) {
        refuse("patch-unreadable", dir,
               std::string("cannot read the directory: ") + std::strerror(errno));
        return refusals;
    }
    // Directories are recorded too, so a directory named VERSION passes the presence test below.
    std::set<std::string> present;
    for (const DirEntry &entry : *entries) {
        present.insert(entry.name);
        if (entry.type == EntryType::kDirectory) {
            continue;
        }
        // The slot keeps one byte for the terminator, so a slot of N bytes holds names of at most
        // N-1 bytes, and a name of exactly N bytes is refused.
        if (entry.name.size() >= kNameSlot) {
            refuse("name-too-long", entry.name,
                   "the name is " + std::to_string(entry.name.size()) +
                       " bytes; the updater's name slot holds " + std::to_string(kNameSlot - 1));
        }
        // A blank would split the manifest line into more fields, and the name could not be found
        // again as the third one.
        if (entry.name.find_first_of(" \t\n") != std::string::npos) {
            refuse("name-blank", entry.name,
                   "a name with a space, tab or line feed cannot be listed in checksum.vela");
        }
    }
    // A missing image is refused only when it is required. One that is present must be a regular
    // file, and a symbolic link gets its own wording.
    for (const BootImage &image : BootImages()) {
        const auto it = std::find_if(entries->begin(), entries->end(),
                                     [&](const DirEntry &e) { return e.name == image.file; });
        if (it == entries->end()) {
            if (image.required) {
                refuse("boot-image-missing", image.file,
                       "missing; the updater needs it for the boot partition");
            }
        } else if (it->type == EntryType::kSymlink) {
            refuse("boot-image-type", image.file, "a symbolic link where a boot image must be");
        } else if (it->type != EntryType::kRegular) {
            refuse("boot-image-type", image.file, "not a regular file where a boot image must be");
        }
    }
    for (const std::vector<Finding> &found : {UpdaterProblems(dir), EmptyBootFiles(dir)}) {
        refusals.insert(refusals.end(), found.begin(), found.end());
    }
    // Without VERSION there is nothing for VersionProblems to judge, so the refusals gathered so
    // far are returned.
    if (!present.count("VERSION")) {
        refuse("version-missing", "VERSION",
               "missing: the updater reads the patch's identity, version and sizes from it");
        return refusals;
    }
    for (const Finding &problem : VersionProblems(dir)) {
        // The extract sizes are what build fills in; the updater's verdict on the record is
        // judged again once they are there.
        if (problem.severity == Severity::kError && !IsSizeKey(problem.text) &&
            problem.text.find("refuses this VERSION") == std::string::npos) {
            refusals.push_back(problem);
        }
    }
    return refusals;
}

namespace {

// What build says, as text lines or as one JSON document.
class BuildReport {
  public:
    BuildReport(const std::string &dir, bool json) : dir_(dir), json_(json) {}

    void Refuse(Finding refusal) { refusals_.push_back(std::move(refusal)); }
    void Refuse(const char *code, const std::string &file, const std::string &text) {
        refusals_.push_back({Severity::kError, code, file, text});
    }
    void Note(const std::string &line) { notes_.push_back(line); }
    // The four sizes are in kSizeKeys order, in KiB.
    void Sizes(const int64_t (&sizes)[4]) { std::copy(sizes, sizes + 4, sizes_); }
    void Listed(int listed) { listed_ = listed; }

    // Prints the whole report once and hands `code` back unchanged, so each exit path reads
    // `return report.Finish(n)`.
    int Finish(int code) {
        if (json_) {
            // JsonText sets this flag whenever a text needed escaping, and it is passed to
            // JsonEscapeNote once, after every text has been added.
            bool escaped = false;
            json_object *root = json_object_new_object();
            json_object_object_add(root, "patch", JsonText(dir_, escaped));
            json_object_object_add(root, "exit", json_object_new_int(code));
            json_object_object_add(root, "refusals", FindingsArray(refusals_, escaped));
            json_object *notes = json_object_new_array();
            for (const std::string &line : notes_) {
                json_object_array_add(notes, JsonText(line, escaped));
            }
            json_object_object_add(root, "notes", notes);
            // Sizes and the count exist only on success; a refused build never measured them.
            if (code == 0) {
                json_object *version = json_object_new_object();
                for (int i = 0; i < 4; ++i) {
                    json_object_object_add(version, kSizeKeys[i], json_object_new_int64(sizes_[i]));
                }
                json_object_object_add(root, "extract_sizes_kib", version);
                json_object_object_add(root, "listed", json_object_new_int(listed_));
            }
            JsonEscapeNote(root, escaped);
            std::printf("%s\n",
                        json_object_to_json_string_ext(
                            root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
            json_object_put(root);
            return code;
        }
        // Text mode sends refusals to stderr, and notes and the summary to stdout.
        for (const Finding &refusal : refusals_) {
            std::fprintf(stderr, "updater-patch: refused: %s: %s\n", refusal.file.c_str(),
                         refusal.text.c_str());
        }
        for (const std::string &line : notes_) {
            std::printf("%s\n", line.c_str());
        }
        if (code == 0) {
            std::printf(
                "VERSION: extractsize=%lld packageextractsize=%lld indexdbextractsize=%lld "
                "velahdpackimgextractsize=%lld (KiB)\n",
                static_cast<long long>(sizes_[0]), static_cast<long long>(sizes_[1]),
                static_cast<long long>(sizes_[2]), static_cast<long long>(sizes_[3]));
            std::printf("checksum.vela: %d files listed\n", listed_);
        }
        return code;
    }

  private:
    std::string dir_;
    bool json_;
    std::vector<Finding> refusals_;
    std::vector<std::string> notes_;
    int64_t sizes_[4] = {};
    int listed_ = 0;
};

}  // namespace

// The order is refusals, writability, sizes, VERSION, recompression, then manifest. Each failure
// returns 2 at once, and whatever was written before it stays written.
int BuildPatch(const std::string &dir, const BuildOptions &options) {
    BuildReport report(dir, options.json);
    const std::vector<Finding> refusals = BuildRefusals(dir);
    for (const Finding &refusal : refusals) {
        report.Refuse(refusal);
    }
    // Nothing in the directory has been changed up to here.
    if (!refusals.empty()) {
        return report.Finish(2);
    }
    std::string error;
    // Build writes VERSION, checksum.vela and perhaps hda1.tgz in the patch directory: find
    // out first whether it can, and say so plainly.
    if (!DirWritable(dir, error)) {
        report.Refuse("patch-not-writable", dir,
                      "cannot write in the patch directory (" + error +
                          "): build writes VERSION and checksum.vela there; make it writable, "
                          "or build a writable copy (cp -a DIR COPY, then updater-patch build "
                          "COPY)");
        return report.Finish(2);
    }
    // Every archive is read, and VERSION judged, before hda1.tgz is touched: a refused patch
    // keeps its archive. Recompressing keeps the uncompressed bytes (it checks), so the sizes
    // stay true.
    int64_t sizes[4] = {};
    if (!ExtractSizes(dir, sizes, error)) {
        // ExtractSizes reports "FILE: reason". For example, "indexdb.txz: bad header" becomes the
        // file "indexdb.txz" and the text "bad header". Without a colon the whole error is both
        // the file and the text.
        const size_t colon = error.find(':');
        report.Refuse("archive-not-xz", error.substr(0, colon),
                      colon == std::string::npos ? error : error.substr(colon + 2));
        return report.Finish(2);
    }
    std::vector<std::pair<std::string, std::string>> values;
    for (int i = 0; i < 4; ++i) {
        values.emplace_back(kSizeKeys[i], std::to_string(sizes[i]));
    }
    // VERSION is rewritten before the archive is touched, so a VERSION the updater refuses stops
    // the build while hda1.tgz is still intact.
    if (!SetVersionValues(dir + "/VERSION", values, error)) {
        report.Refuse("write-failed", "VERSION", error);
        return report.Finish(2);
    }
    // Now that the sizes are filled in, every error counts, including the updater's verdict. Only
    // the first error is reported.
    for (const Finding &problem : VersionProblems(dir)) {
        if (problem.severity == Severity::kError) {
            report.Refuse(problem);
            return report.Finish(2);
        }
    }
    // On a terminal a line says how far the long steps (recompressing, checksums) are.
    ProgressLine progress = ProgressLine::OnTerminal();
    if (options.split_blocks) {
        std::string text;
        const bool recompressed = RecompressSystemArchive(dir, text, error, &progress);
        progress.Clear();
        if (!recompressed) {
            report.Refuse("write-failed", "hda1.tgz", error);
            return report.Finish(2);
        }
        // Splits the recompression text into one note per line. "a\nb\n" gives "a" and "b": after
        // the last line feed, start equals the size and the loop ends, so no empty note is added.
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            report.Note(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
    } else {
        report.Note("hda1.tgz: not recompressed (--single-block)");
    }
    // The directory is listed again because recompression may have changed hda1.tgz.
    const auto entries = ListPatchDir(dir);
    int listed = 0;
    if (!entries) {
        report.Refuse("patch-unreadable", dir,
                      std::string("cannot read the directory: ") + std::strerror(errno));
        return report.Finish(2);
    }
    const bool written = WriteManifest(dir, *entries, listed, error, progress);
    // The progress line is cleared before anything else is printed, whether or not the write
    // succeeded.
    progress.Clear();
    if (!written) {
        report.Refuse("write-failed", VELA_CHECKSUM_FILE, error);
        return report.Finish(2);
    }
    // Only the success path records sizes and count, which Finish prints only for code 0.
    report.Sizes(sizes);
    report.Listed(listed);
    return report.Finish(0);
}

}  // namespace vela::patchtool
