// Writing everything of a volume's filesystem to its device.
#include <fcntl.h>
#include <unistd.h>

#include "updater/staging/staging.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

int UPDTVolumeSync(const char *path) {
    // One syncfs writes out every file and directory of the filesystem: cheaper and
    // surer than syncing each staged file and its directory.
    const vlibc::UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0) {
        VLOG_ERR("fail to sync %s [%m]", path);
        return -1;
    }
    return 0;
}
