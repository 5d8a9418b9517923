/*
 * Stats path, following links or not as asked, and reports it present with its stat data, missing,
 * or failed with errno, the stat data zeroed unless present.
 */
#include <cerrno>

#include <sys/stat.h>

#include "vlibc/vlibc_file.h"

VLIBCLook VLIBCFileLook(const char *path, VLIBCLookLinks links) {
    // A null path returns this: Error with EINVAL.
    VLIBCLook look{VLIBCLookResult::Error, {}, EINVAL};
    if (!path) {
        return look;
    }
    // The one place these calls decide on existence.
    const int r =
        links == VLIBCLookLinks::Follow ? ::stat(path, &look.st) : ::lstat(path, &look.st);
    if (r == 0) {
        look.result = VLIBCLookResult::Present;
        look.error = 0;
    } else if (errno == ENOENT) {
        look.result = VLIBCLookResult::Missing;
        look.error = ENOENT;
        look.st = {};
    } else {
        look.error = errno;
        look.st = {};
    }
    return look;
}
