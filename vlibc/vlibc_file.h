// Key-value configuration files, string helpers that define their format, and
// directory/section enumeration.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct VLIBCStrList;

// strsep that skips empty tokens; null when the string runs out or on bad arguments.
char *VLIBCStrSep(char **cursor, const char *delims);
// Trims blanks and one pair of surrounding double quotes; in place when dst is null or src.
int VLIBCStrTrimSpace(char *src, char *dst);

int VLIBCFileLineKeyMatch(const char *line, const char *key);
int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags);
// Replaces the file atomically. Never follows a link in the last component of `path` (the
// report files it writes are fixed names in /tmp): a link, or an existing file that cannot
// be opened, fails with VLIBC_ERR_OPEN and is left as it is.
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int fallback);
int VLIBCFileReplaceSubStr(const char *path, const char *from, const char *to);
// Leaves an existing regular file (or a link to one) alone; never creates or truncates
// through a link in the last component, never waits on a FIFO.
int VLIBCFileTouch(const char *path);
int VLIBCFileIsRegular(const char *path);

// What a look at a path found. Only ENOENT is missing; any other failure says nothing of
// the path and is an error of its own. An enum class: it converts to no number and no
// bool, so no caller can take an error for either answer by testing against 0.
enum class VLIBCLookResult { Present, Missing, Error };
// Whether the last component's link is followed (stat, as access does) or looked at
// itself (lstat).
enum class VLIBCLookLinks { Follow, NoFollow };
struct VLIBCLook {
    VLIBCLookResult result;
    struct stat st;  // Present only
    int error;       // Error only: the errno of the failed call
};
// The one existence look of the updater, the boot and lib modules: every decision on
// whether a path is there goes through it. Never logs; the caller names the path.
VLIBCLook VLIBCFileLook(const char *path, VLIBCLookLinks links);

// Scratch files at fixed names in the world-writable /tmp. Removes whatever stands at
// `path` (file, link, FIFO, socket, empty directory) without following it, then creates a
// new file exclusively with `flags` (access mode, O_APPEND; O_TRUNC is moot) plus
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and `mode`. Never blocks. A descriptor, or -1 with
// errno and the error record set.
int VLIBCFileScratchOpen(const char *path, int flags, mode_t mode);
// Report files that other processes read and lock at fixed names: opens `path` with
// `flags` (O_CREAT creates it with `mode`) without following a link and without blocking
// on a FIFO, and keeps it only when it is a regular file with one name owned by the
// effective user (root). O_TRUNC is applied only after that check. A descriptor with
// close-on-exec, or -1 with errno (EPERM for a file that is not ours) and the error
// record set.
int VLIBCFileOwnedOpen(const char *path, int flags, mode_t mode);

enum VLIBCEnumDirFlags : int {
    VLIBC_ENUM_DIR = 0x040,
    VLIBC_ENUM_REG = 0x080,
};

int VLIBCFileEnumDir(const char *dir, VLIBCStrList **list, int flags);
int VLIBCFileEnumSection(const char *path, VLIBCStrList **list);
int VLIBCFileLineIsSection(const char *line, int length);
