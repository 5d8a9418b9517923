/*
 * Validates a patch's VERSION file as the updater reads it, and rewrites chosen keys in it.
 * VersionProblems rejects a missing, empty or unreadable file and flags a leading UTF-8 byte-order
 * mark. For each entry of VersionKeys it then checks presence, length against the entry's limit
 * and, for numeric keys, digits only. Last, it asks the updater's GetPatchVersionInfo whether it
 * accepts the file. SetVersionValues edits matching lines in place, keeping the key spelling and
 * quoting, and appends absent keys. It then replaces the file through a scratch file that is
 * synced, given the old mode and owner, and renamed over it.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/updater_patch/patchtool.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_raii.h"

namespace vela::patchtool {

namespace {

// Only ASCII digits are accepted, with no sign or spaces. For example, "0042" passes and "-3" or
// "" fails.
bool IsDecimal(const std::string &text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A key's value as the updater reads it, but without its read limit.
int ReadUnlimited(const std::string &path, const char *key, std::string &value) {
    char buf[4096] = {};
    const int rc = VLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof buf, 0);
    // On zero or less the value is cleared, so callers only need to check the return code.
    value = rc > 0 ? buf : "";
    return rc;
}

// Only the two codes with a known cause get a description; any other code is shown by number.
std::string PatchReadError(int err) {
    switch (err) {
        case UPDT_VERSION_ERR_PATCH_UNIQUE:
            return "error 9: no \"unique\"";
        case UPDT_VERSION_ERR_PATCH:
            return "error 7: a required key is missing or the version is invalid";
        default:
            return "error " + std::to_string(err);
    }
}

}  // namespace

// Built once on first use and returned by reference. A value must be shorter than its limit, so a
// limit of 5 allows 4 characters.
const std::vector<VersionKey> &VersionKeys() {
    static const std::vector<VersionKey> keys = {
        {"unique", 129, false, true},
        {"majorversion", 5, true, true},
        {"minorversion", 5, true, true},
        {"buildphase", 17, false, true},
        {"productversion", 33, false, false},
        {"buildnumber", 9, true, true},
        {"extractsize", 128, true, true},
        {"packageextractsize", 128, true, true},
        {"indexdbextractsize", 128, true, true},
        {"velahdpackimgextractsize", 128, true, true},
    };
    return keys;
}

std::vector<Finding> VersionProblems(const std::string &dir) {
    std::vector<Finding> problems;
    const std::string path = dir + "/VERSION";
    struct stat st {};
    // The mode test looks only at the owner-read bit, not at whether the running user can read the
    // file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) ||
        st.st_size == 0) {
        problems.push_back({Severity::kError, "version-unreadable", "VERSION",
                            "missing, empty or not a readable regular file (the updater stops "
                            "with error 7)"});
        return problems;
    }
    // A byte-order mark, as some editors write it, becomes part of the first key's name.
    std::string bom_key;
    {
        std::ifstream in(path, std::ios::binary);
        std::string first;
        std::getline(in, first);
        // A prefix test. The key name is the text after the 3 mark bytes up to the first '=', or
        // the rest of the line. For example, "<mark>unique=ab" gives "unique".
        if (first.rfind("\xEF\xBB\xBF", 0) == 0) {
            bom_key = first.substr(
                3, first.find('=') == std::string::npos ? std::string::npos : first.find('=') - 3);
            problems.push_back({Severity::kError, "version-bom", "VERSION",
                                "starts with a UTF-8 byte-order mark (EF BB BF): the updater "
                                "reads it as part of the first key's name, so \"" +
                                    bom_key +
                                    "\" is not found; save VERSION as plain text without the "
                                    "mark"});
        }
    }
    for (const VersionKey &key : VersionKeys()) {
        std::string value;
        // A missing required key is an error, while a missing optional key only degrades the
        // update log line and is a warning.
        if (ReadUnlimited(path, key.name, value) <= 0) {
            if (key.required) {
                problems.push_back(
                    {Severity::kError, "version-key-missing", "VERSION",
                     std::string("key \"") + key.name + "\" is missing" +
                         (bom_key == key.name ? " (the byte-order mark hides it)" : "")});
            } else {
                // The update log's upgrade line names the new version by it.
                problems.push_back({Severity::kWarning, "version-key-missing", "VERSION",
                                    std::string("key \"") + key.name +
                                        "\" is missing or empty: the update log reads \"Upgrade "
                                        "from version ... to version .BUILD\"; add it (e.g. "
                                        "\"6.2\")"});
            }
            continue;
        }
        // A too-long key skips the numeric check, so each key gets at most one length or format
        // finding.
        if (static_cast<int>(value.size()) >= key.limit) {
            problems.push_back(
                {key.required ? Severity::kError : Severity::kWarning, "version-key-too-long",
                 "VERSION",
                 std::string("key \"") + key.name + "\" is longer than " +
                     std::to_string(key.limit - 1) + " characters" +
                     (key.required ? ""
                                   : "; the updater reads it as empty and the update log reads "
                                     "\"Upgrade from version ... to version .BUILD\"")});
            continue;
        }
        // The message shows what strtoll makes of the value. For example, "12a" reads as 12 and
        // "abc" as 0.
        if (key.numeric && !IsDecimal(value)) {
            problems.push_back(
                {Severity::kError, "version-key-not-number", "VERSION",
                 std::string("key \"") + key.name + "\" is not a decimal number: \"" + value +
                     "\" (the updater reads it as " +
                     std::to_string(std::strtoll(value.c_str(), nullptr, 10)) + ")"});
        }
    }
    PatchVersionRecord record{};
    int err = 0;
    // The updater's own reader decides in the end, so even a file without earlier findings can
    // still be refused here.
    if (GetPatchVersionInfo(dir.c_str(), &record, &err) != 0) {
        problems.push_back({Severity::kError, "version-refused", "VERSION",
                            "the updater refuses this VERSION with " + PatchReadError(err) +
                                (record.buildnumber == 0 && err == UPDT_VERSION_ERR_PATCH
                                     ? " (build number 0 or unreadable)"
                                     : "")});
    }
    return problems;
}

// The stat result is kept so that the replacement gets the old file's mode and owner.
bool SetVersionValues(const std::string &path,
                      const std::vector<std::pair<std::string, std::string>> &values,
                      std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        if (!in) {
            error = path + ": cannot be read";
            return false;
        }
        text = all.str();
    }
    std::vector<std::string> lines;
    // Lines keep their '\n', and the last one may lack it. For example, "a=1\nb=2" splits into
    // "a=1\n" and "b=2".
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    for (const auto &[key, value] : values) {
        bool found = false;
        for (std::string &line : lines) {
            const bool newline = !line.empty() && line.back() == '\n';
            const std::string bare = newline ? line.substr(0, line.size() - 1) : line;
            // The line is matched without its newline; only a result of 1 counts as a match.
            if (VLIBCFileLineKeyMatch(bare.c_str(), key.c_str()) != 1) {
                continue;
            }
            // Keep the key as written and the quoting of the old value.
            const size_t eq = bare.find('=');
            const std::string old = bare.substr(eq + 1);
            // If the old value held any quote, the new one is wrapped in quotes. For example,
            // "6.1" becomes "6.2", while 6.1 becomes 6.2.
            const bool quoted = old.find('"') != std::string::npos;
            line = bare.substr(0, eq + 1) + (quoted ? "\"" + value + "\"" : value) +
                   (newline ? "\n" : "");
            found = true;
            // Only the first matching line is changed, and later duplicates stay as they were.
            break;
        }
        if (!found) {
            // The previous last line must end its line first, or the new key would be glued onto
            // it.
            if (!lines.empty() && lines.back().back() != '\n') {
                lines.back() += "\n";
            }
            lines.push_back(key + "=\"" + value + "\"\n");
        }
    }

    std::string tmp = path + ".XXXXXX";
    // mkostemp fills in the X's in place, so tmp then holds the real scratch name used by the
    // rename and unlink below.
    vlibc::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) {
        // The scratch file's random name would tell nothing: name the file being replaced.
        error = path + ": cannot write its new content beside it: " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const std::string &line : lines) {
        ok = ok && WriteAll(fd.get(), line);
    }
    // Syncing before the rename keeps the new content on disk before it takes the file's name, and
    // only the permission bits of the old mode are copied.
    ok = ok && ::fsync(fd.get()) == 0 && ::fchmod(fd.get(), st.st_mode & 07777) == 0;
    // EPERM is tolerated, so a user who may not set the old owner still gets the file replaced
    // with their own ownership.
    if (ok && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        ok = false;
    }
    // On any failure the scratch file is removed and the original file is left untouched.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": cannot be replaced: " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace vela::patchtool
