// Files, syslog lines and list contents for the service store's tests (in a private root).
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <syslog.h>

#include "tests/support/syslog_capture.h"
#include "vlibc/vlibc_list.h"

namespace servicetest {

// Private-root directories every case needs.
inline const std::vector<std::string> kDirs = {"usr/vela/etc/velaservice.d",
                                               "usr/vela/etc/velaservice.override", "run", "tmp"};

inline const std::string kBaseDir = "/usr/vela/etc/velaservice.d/";
inline const std::string kOverrideDir = "/usr/vela/etc/velaservice.override/";
inline const std::string kRunDir = "/run/velaservice/service/";

// The smallest base file the schema takes.
inline const std::string kMinimalBase =
    R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Lines at LOG_ERR with every source line number replaced by "N"; other priorities flagged.
inline std::vector<std::string> Lines(testsupport::SyslogCapture &log) {
    static const std::regex kLineNumber(R"(([A-Za-z_]+\.cpp):\d+)");
    std::vector<std::string> out;
    for (const testsupport::SyslogLine &line : log.Take()) {
        std::string text = std::regex_replace(line.text, kLineNumber, "$1:N");
        if ((line.priority & LOG_PRIMASK) != LOG_ERR) {
            text = "<priority " + std::to_string(line.priority) + "> " + text;
        }
        out.push_back(text);
    }
    return out;
}

inline std::vector<std::string> Items(const VLIBCStrList *list) {
    std::vector<std::string> out;
    for (int i = 0; list && i < list->count; ++i) {
        const char *item = VLIBCListGet(list, i);
        out.emplace_back(item ? item : "<null>");
    }
    return out;
}

}  // namespace servicetest
