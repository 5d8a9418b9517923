// Small file helpers for the updater's unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace updater_test {

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
