// Small file helpers for the updater's unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace updater_test
