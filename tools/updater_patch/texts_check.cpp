/*
 * Checks a patch directory's localized strings files. The English ("enu") file is always examined
 * first, then every other subdirectory of "texts" whose name has at most 7 characters. For each
 * file, a missing or unexaminable file is an error. Each of the five keys that the updater's key
 * reader cannot return within 512 bytes is a warning, and a too-long value is told apart from a
 * missing one by rereading it into a larger buffer. The "not_enough_version" value must also hold
 * exactly one "%s" conversion. All findings go into one vector, which TextProblems returns.
 */
#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_file.h"

namespace vela::patchtool {

namespace {

// The keys the check job (-p) reads, each with a limit of 512 bytes.
constexpr const char *kTextKeys[] = {"not_enough_version", "full_volume_desc", "ldap_with_sha_desc",
                                     "incompatible_desc", "never_support_desc"};
// The messages count 511 usable characters, which leaves one byte of the 512 for the terminator.
constexpr int kTextLimit = 512;

// The conversions of a printf template other than "%%".
std::vector<std::string> Conversions(std::string_view text) {
    // Example: "Loads %d of %5.2f%%" yields {"%d", "%5.2f"}, because the "%%" is skipped.
    std::vector<std::string> found;
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at)) {
        if (at + 1 < text.size() && text[at + 1] == '%') {
            at += 2;
            continue;
        }
        size_t end = at + 1;
        // Flags, width, precision, '*' and length modifiers are consumed; the first character
        // outside this set is taken as the conversion letter.
        while (end < text.size() && std::strchr("-+ #0123456789.*hlLqjzt", text[end])) {
            ++end;
        }
        // A '%' at the very end is kept alone as "%", because the length is clipped to the text.
        found.emplace_back(text.substr(at, std::min(end + 1, text.size()) - at));
        at = end + 1;
    }
    return found;
}

void CheckStrings(const std::string &dir, const std::string &lang, std::vector<Finding> &out) {
    const std::string file = "texts/" + lang + "/strings";
    const std::string path = dir + "/" + file;
    struct stat st {};
    // ENOENT and ENOTDIR count as a missing file, and any other stat error counts as unreadable.
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (!found && errno != ENOENT && errno != ENOTDIR) {
        out.push_back({Severity::kError, "texts-unreadable", file,
                       std::string("cannot be examined: ") + std::strerror(errno)});
        return;
    }
    // A directory or other non-regular object at the path is reported like a missing file.
    if (!found || !S_ISREG(st.st_mode)) {
        out.push_back({Severity::kError, "texts-missing", file,
                       "missing or not a regular file: the check job (updater -p" +
                           (lang == "enu" ? std::string() : " -l " + lang) +
                           ") exits 62 and writes no verdict; add the strings file"});
        return;
    }
    for (const char *key : kTextKeys) {
        char buf[kTextLimit] = {};
        const int rc = VLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof buf, 0);
        // A result of zero or less means no value came back within 512 bytes. A second read into
        // 8192 bytes tells whether the key exists at all.
        if (rc <= 0) {
            char big[8192] = {};
            const bool too_long = VLIBCFileGetKeyValue(path.c_str(), key, big, sizeof big, 0) > 0;
            out.push_back({Severity::kWarning,
                           too_long ? "texts-key-too-long" : "texts-key-missing", file,
                           std::string("key \"") + key + "\" " +
                               (too_long ? "is longer than 511 characters" : "is missing") +
                               ": the check job shows an empty text in its place" +
                               (std::string_view(key) == "not_enough_version"
                                    ? " and lets a too old system go on"
                                    : "")});
            continue;
        }
        if (std::string_view(key) == "not_enough_version") {
            const std::vector<std::string> conv = Conversions(buf);
            // Only an exact "%s" passes, so "%5s" or a second conversion such as "%s %d" is
            // reported.
            if (conv.size() != 1 || conv[0] != "%s") {
                out.push_back({Severity::kWarning, "texts-template", file,
                               "key \"not_enough_version\" must hold exactly one \"%s\" (the "
                               "release to install first) and no other conversion; it has " +
                                   std::to_string(conv.size()) + " conversion(s)"});
            }
        }
    }
}

}  // namespace

std::vector<Finding> TextProblems(const std::string &dir) {
    std::vector<Finding> out;
    // The English file is checked even when no "texts" directory exists, and a missing file is
    // reported there.
    CheckStrings(dir, "enu", out);
    const auto langs = ListPatchDir(dir + "/texts");
    if (!langs) {
        // A missing "texts" directory adds nothing further, because the English check has already
        // reported its file.
        if (errno != ENOENT) {
            out.push_back({Severity::kError, "texts-unreadable", "texts",
                           std::string("cannot be read: ") + std::strerror(errno)});
        }
        return out;
    }
    for (const DirEntry &entry : *langs) {
        // "enu" was checked above, so it is skipped here to avoid duplicate findings.
        if (entry.type != EntryType::kDirectory || entry.name == "enu") {
            continue;
        }
        if (entry.name.size() > 7) {
            out.push_back({Severity::kWarning, "texts-language-name", "texts/" + entry.name,
                           "a language code holds at most 7 characters; \"updater -p -l\" "
                           "cannot name this one"});
            continue;
        }
        CheckStrings(dir, entry.name, out);
    }
    return out;
}

}  // namespace vela::patchtool
