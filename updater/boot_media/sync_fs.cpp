// Writing what a boot filesystem has cached to its device.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "updater/boot_media/boot_media.h"
#include "vlibc/vlibc_raii.h"

int UPDTBootSyncFs(const char *dir) {
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    vlibc::UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0) {
        return -1;
    }
    return 0;
}
