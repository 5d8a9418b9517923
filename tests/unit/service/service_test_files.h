// Files, syslog lines and list contents for the service store's tests (in a private root).
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <syslog.h>

#include "tests/support/test_files.h"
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

using testsupport::ReadAll;
using testsupport::WriteFile;

inline bool Exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> Lines(testsupport::SyslogCapture &log) {
    return testsupport::LogLines(log);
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
