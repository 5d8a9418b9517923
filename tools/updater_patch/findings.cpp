#include <json-c/json.h>

#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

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
        out += std::string(SeverityName(f.severity)) + ": " + (f.file.empty() ? "-" : f.file) +
               ": " + f.text + "\n";
    }
    out += std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s)\n";
    return out;
}

std::string FindingsJson(const std::string &dir, const std::vector<Finding> &findings) {
    json_object *root = json_object_new_object();
    json_object_object_add(root, "patch", json_object_new_string(dir.c_str()));
    json_object_object_add(root, "exit", json_object_new_int(ExitCodeOf(findings)));
    json_object *list = json_object_new_array();
    for (const Finding &f : findings) {
        json_object *item = json_object_new_object();
        json_object_object_add(item, "code", json_object_new_string(f.code.c_str()));
        json_object_object_add(item, "severity", json_object_new_string(SeverityName(f.severity)));
        json_object_object_add(item, "file", json_object_new_string(f.file.c_str()));
        json_object_object_add(item, "text", json_object_new_string(f.text.c_str()));
        json_object_array_add(list, item);
    }
    json_object_object_add(root, "findings", list);
    std::string out = json_object_to_json_string_ext(
        root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return out + "\n";
}

}  // namespace vela::patchtool
