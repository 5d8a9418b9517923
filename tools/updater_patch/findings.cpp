/*
 * Turns a list of findings into an exit status, a plain-text report or a pretty-printed JSON
 * document. The text report has one "severity: file: text" line per finding and a closing count
 * line. The JSON path passes the patch directory and each finding's file and text through
 * Utf8Escaped, so bytes that are not valid UTF-8 come out as \xHH escapes. Any escaped field sets
 * a shared `escaped` flag, and FindingsJson then adds a root-level note explaining the escaping.
 * Both outputs report the same status from ExitCodeOf.
 */
#include <cstdio>

#include <json-c/json.h>

#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

// Any severity other than error or warning is printed as "info".
const char *SeverityName(Severity severity) {
    switch (severity) {
        case Severity::kError:
            return "error";
        case Severity::kWarning:
            return "warning";
        default:
            return "info";
    }
}

// The worst severity decides: the loop returns 2 at the first error, otherwise 1 if any warning
// was seen, and 0 for an empty list or one holding only other severities.
int ExitCodeOf(const std::vector<Finding> &findings) {
    int code = 0;
    for (const Finding &f : findings) {
        if (f.severity == Severity::kError) {
            return 2;
        }
        if (f.severity == Severity::kWarning) {
            code = 1;
        }
    }
    return code;
}

std::string FindingsText(const std::vector<Finding> &findings) {
    std::string out;
    int errors = 0;
    int warnings = 0;
    for (const Finding &f : findings) {
        errors += f.severity == Severity::kError;
        warnings += f.severity == Severity::kWarning;
        // An empty file name is printed as "-" so every line keeps its three colon-separated
        // fields.
        out += std::string(SeverityName(f.severity)) + ": " + (f.file.empty() ? "-" : f.file) +
               ": " + f.text + "\n";
    }
    out += std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s)\n";
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t Utf8Sequence(std::string_view text) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Precondition: `text` is not empty, because byte 0 is read unconditionally; callers pass
    // substr(at) with at < size. Lead bytes C0, C1 and F5..FF fall through to the final else and
    // give 0.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // For example, E0 80 80 is rejected because after E0 the second byte must lie in A0..BF.
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so a sequence truncated at the end of the text is rejected before
    // byte(1) is read past it.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string Utf8Escaped(std::string_view text, bool &escaped) {
    bool valid = true;
    // This first pass only checks validity, so valid text is returned unchanged and its
    // backslashes are not doubled. Backslashes are escaped only when some byte is invalid. For
    // example, a\b stays a\b, but a\b followed by byte FF becomes a\\b\xff.
    for (size_t at = 0; at < text.size() && valid;) {
        const size_t length = Utf8Sequence(text.substr(at));
        valid = length > 0;
        at += length;
    }
    if (valid) {
        return std::string(text);
    }
    escaped = true;
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8Sequence(text.substr(at));
        if (length == 0) {
            // Five chars hold the four characters of \xHH plus the terminator.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += hex;
            ++at;
        } else if (text[at] == '\\') {
            out += "\\\\";  // a backslash of the name, told from the escapes
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

json_object *JsonText(std::string_view text, bool &escaped) {
    const std::string valid = Utf8Escaped(text, escaped);
    // The length is passed explicitly, so the escaped text is stored exactly.
    return json_object_new_string_len(valid.data(), static_cast<int>(valid.size()));
}

json_object *FindingsArray(const std::vector<Finding> &findings, bool &escaped) {
    json_object *list = json_object_new_array();
    for (const Finding &f : findings) {
        // `here` is reset for each finding, so only findings with an escaped file or text get
        // "escaped": true, while the caller's `escaped` accumulates over all of them.
        bool here = false;
        json_object *item = json_object_new_object();
        // The code and severity are written unescaped.
        json_object_object_add(item, "code", json_object_new_string(f.code.c_str()));
        json_object_object_add(item, "severity", json_object_new_string(SeverityName(f.severity)));
        json_object_object_add(item, "file", JsonText(f.file, here));
        json_object_object_add(item, "text", JsonText(f.text, here));
        if (here) {
            json_object_object_add(item, "escaped", json_object_new_boolean(1));
            escaped = true;
        }
        json_object_array_add(list, item);
    }
    return list;
}

void JsonEscapeNote(json_object *root, bool escaped) {
    if (escaped) {
        json_object_object_add(
            root, "escaped",
            json_object_new_string("names or texts marked \"escaped\" held bytes that are not "
                                   "UTF-8: each such byte is written as \\xHH and a backslash "
                                   "as \\\\"));
    }
}

std::string FindingsJson(const std::string &dir, const std::vector<Finding> &findings) {
    bool escaped = false;
    json_object *root = json_object_new_object();
    json_object_object_add(root, "patch", JsonText(dir, escaped));
    json_object_object_add(root, "exit", json_object_new_int(ExitCodeOf(findings)));
    json_object_object_add(root, "findings", FindingsArray(findings, escaped));
    JsonEscapeNote(root, escaped);
    // NOSLASHESCAPE keeps the '/' in paths literal. The returned string belongs to `root`, so it
    // is copied into `out` before json_object_put releases the tree.
    std::string out = json_object_to_json_string_ext(
        root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return out + "\n";
}

}  // namespace vela::patchtool
