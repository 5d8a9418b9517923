// A throw-away directory under the build tree (never the host's /tmp), removed at scope end.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testsupport
