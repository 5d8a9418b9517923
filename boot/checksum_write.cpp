#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr int kLineBuffer = 512;

using CString = vlibc::UniqueMalloc<char>;

// Goes back to the remembered working directory when the writer leaves early, so that a
// failure does not leave the process in the archive's directory.
class ReturnToDir {
  public:
    explicit ReturnToDir(const char *dir) : dir_(dir) {}
    ReturnToDir(const ReturnToDir &) = delete;
    ReturnToDir &operator=(const ReturnToDir &) = delete;
    ~ReturnToDir() {
        if (armed_ && ::chdir(dir_) != 0) {
            VLOG_ERR("Failed to chdir back to %s [%m]", dir_);
        }
    }
    // Goes back now; false when that fails.
    bool Return() {
        armed_ = false;
        return ::chdir(dir_) == 0;
    }

  private:
    const char *dir_;
    bool armed_ = true;
};

// The last line the checksum command prints for `name` (in the current directory),
// without its line feed. False when the command cannot be started, fails or prints
// nothing: an empty checksum would make a manifest that can never verify.
bool ChecksumLine(const char *name, std::string &last) {
    const std::string operand = name[0] == '-' ? std::string("./") + name : std::string(name);
    FILE *pipe = VLIBCProcPopen(VELA_CKSUM_COMMAND, "r", "-o", "3", operand.c_str(), nullptr);
    if (!pipe) {
        VLOG_ERR("cksum popen failed!");
        return false;
    }
    std::string line;
    last.clear();
    char buf[kLineBuffer];
    while (VLIBCProcFgets(buf, sizeof buf, pipe)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            last = std::move(line);
            line.clear();
        }
    }
    if (!line.empty()) {
        last = std::move(line);
    }
    const int status = VLIBCProcPclose(pipe);
    if (status != 0 || last.empty()) {
        VLOG_ERR("cksum of %s failed, status %d", name, status);
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = VLIBCProcWrite(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int WriteChecksum(const char *path) {
    CString cwd(::getcwd(nullptr, 0));
    if (!cwd) {
        VLOG_ERR("Failed to getcwd [%m]");
        return 0;
    }
    CString dir_copy(::strdup(path));
    CString base_copy(::strdup(path));
    if (!dir_copy || !base_copy) {
        VLOG_ERR("Failed to strdup [%m]");
        return 0;
    }
    const char *dir = ::dirname(dir_copy.get());
    const char *base = ::basename(base_copy.get());

    // cksum prints the name it is given, and the manifest lists names relative to its
    // own directory.
    if (::chdir(dir) != 0) {
        VLOG_ERR("Failed to chdir [%m]");
        return 0;
    }
    ReturnToDir back(cwd.get());
    // From here the file is `base`: `path` may be relative to the directory we left.
    if (!VLIBCFileIsRegular(base)) {
        VLOG_ERR("%s not exists!", path);
        return 0;
    }
    std::string line;
    if (!ChecksumLine(base, line)) {
        return 0;
    }
    int64_t offset = -1;
    int64_t sum = 0;
    int64_t size = 0;
    if (VELACksumSample(base, &offset, &sum, &size) != 0) {
        VLOG_ERR("Failed to calculate checksum of %s", path);
        return 0;
    }
    const std::string manifest = std::string(dir) + "/" + VELA_CHECKSUM_FILE;
    // The archive's directory may be a share that other users write to: whatever stands
    // at the manifest's name (a planted link, another user's file) goes, and the new
    // manifest is root's own file.
    if (::unlink(VELA_CHECKSUM_FILE) != 0 && errno != ENOENT) {
        VLOG_ERR("Failed to open file %s", manifest.c_str());
        return 0;
    }
    vlibc::UniqueFd fd(
        ::open(VELA_CHECKSUM_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        VLOG_ERR("Failed to open file %s", manifest.c_str());
        return 0;
    }
    line += " " + std::to_string(size + offset) + " " + std::to_string(sum) + "\n";
    // A partly written manifest cannot verify: the staging must not go on with it.
    if (!WriteAll(fd.get(), line)) {
        VLOG_ERR("writing unequal bytes to file");
        return 0;
    }
    fd.reset();
    if (!back.Return()) {
        VLOG_ERR("Failed to chdir back to %s [%m]", cwd.get());
        return 0;
    }
    VLOG_ERR("checksum of %s is written", path);
    return 1;
}

}  // namespace

int UPDTWriteChecksum(const char *path) {
    if (!path || !*path) {
        VLOG_ERR("%s not exists!", path ? path : "");
        return 0;
    }
    try {
        return WriteChecksum(path);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Failed to strdup [%m]");
        return 0;
    }
}
