// Files of a system patch.
#pragma once

#include <cstddef>

// Size of one name slot of VELASystemPatchFileGet, terminating zero included.
inline constexpr size_t VELA_PATCH_NAME_SLOT = 64;

// Lists into `rgszPathInfo` (`bytes` bytes of 64-byte slots) the regular files of the
// patch directory `dir` that are not the patch's own archives and signatures ("hda1.tgz",
// "indexdb.txz", "velahdpack_img.txz", "checksum.vela", "Velanova.sig", "RedBoot.msys"),
// in directory order; `count` receives the number listed. Returns 0; -1 for a missing
// argument; -5 when the directory cannot be opened or read; -7 when the names do not fit, either
// because there are more than slots or because one is too long for a slot (the slots
// before it are filled and counted).
int VELASystemPatchFileGet(const char *dir, char (*rgszPathInfo)[VELA_PATCH_NAME_SLOT],
                           size_t bytes, int *count);
