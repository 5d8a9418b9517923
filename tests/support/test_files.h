// Small file and syslog helpers shared by the unit tests.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <syslog.h>

#include "tests/support/syslog_capture.h"

namespace testsupport {

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Lines at LOG_ERR with every source line number replaced by "N"; other priorities flagged.
inline std::vector<std::string> LogLines(SyslogCapture &log) {
    static const std::regex kLineNumber(R"(([A-Za-z_]+\.cpp):\d+)");
    std::vector<std::string> out;
    for (const SyslogLine &line : log.Take()) {
        std::string text = std::regex_replace(line.text, kLineNumber, "$1:N");
        if ((line.priority & LOG_PRIMASK) != LOG_ERR) {
            text = "<priority " + std::to_string(line.priority) + "> " + text;
        }
        out.push_back(text);
    }
    return out;
}

}  // namespace testsupport
