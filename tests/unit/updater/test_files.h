// Small file helpers for the updater's unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace updater_test {

using testsupport::ReadAll;
using testsupport::WriteFile;

// The messages of an update log's lines, without their time stamps and tabs.
inline std::vector<std::string> UpdateLogMessages(const std::string &path) {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos ? "<no tab>" + line : line.substr(tab + 1));
    }
    return out;
}

}  // namespace updater_test
