#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/service.h"
#include "service/service_internal.h"
#include "vlibc/vlibc_raii.h"

namespace {

// Removes the temporary file unless the rename has taken it.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    const char *path() const { return path_.c_str(); }
    void Keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

int ServiceCfgObjectWrite(const char *szPath, json_object *pObj) {
    SERVICE_CHECK_ARG(szPath != nullptr, "((void *)0) != szPath", -1);
    SERVICE_CHECK_ARG(pObj != nullptr, "NULL != pObj", -1);
    SERVICE_CHECK_ARG(*szPath != '\0', "0 != *szPath", -1);

    vlibc::UniqueMalloc<char> copy(::strdup(szPath));
    const char *dir = copy ? ::dirname(copy.get()) : nullptr;
    if (!dir) {
        VLOG_ERR("faild to get dir path [%s]", szPath);
        return -1;
    }
    if (VELAFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        VLOG_ERR("VELAFSMkdirP(%s) failed. " VLIBC_ERR_FMT " (%m)", dir, VLIBC_ERR_ARGS);
        return -1;
    }

    std::string pattern = std::string(szPath) + ".XXXXXX";
    vlibc::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    TempFile temp(pattern);
    // Written through the descriptor mkstemp opened, so the name is never opened again.
    if (json_object_to_fd(fd.get(), pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    // The mode is set before the rename: readers never see the private mkstemp mode.
    if (::fchmod(fd.get(), 0644) != 0) {
        VLOG_ERR("Fail to chmod [%s]. errno=%m", szPath);
        return -1;
    }
    // On disk before the rename: a power cut leaves the old file or the whole new one.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    if (::rename(temp.path(), szPath) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_RENAME);
        return -1;
    }
    temp.Keep();
    // The rename itself is durable only once the directory is synced.
    vlibc::UniqueFd dir_fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd || ::fsync(dir_fd.get()) != 0) {
        VLOG_ERR("Failed to sync directory [%s] (%m)", dir);
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
