// Opening fixed scratch files under /tmp; not part of the module's interface.
#pragma once

namespace vela::boot {

// Opens (creating, mode 0666 less the umask) the scratch file `path` with `flags` (access
// mode plus O_APPEND or O_TRUNC) without following a symbolic link: a link found under the
// name is removed and a new file is created exclusively in its place. A descriptor with
// close-on-exec, or -1 with errno set.
int OpenScratchFile(const char *path, int flags);

}  // namespace vela::boot
