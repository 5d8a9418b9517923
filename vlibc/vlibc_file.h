// Key-value configuration files, string helpers that define their format, and
// directory/section enumeration.
#pragma once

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
// through a link in the last component.
int VLIBCFileTouch(const char *path);
int VLIBCFileIsRegular(const char *path);

enum VLIBCEnumDirFlags : int {
    VLIBC_ENUM_DIR = 0x040,
    VLIBC_ENUM_REG = 0x080,
};

int VLIBCFileEnumDir(const char *dir, VLIBCStrList **list, int flags);
int VLIBCFileEnumSection(const char *path, VLIBCStrList **list);
int VLIBCFileLineIsSection(const char *line, int length);
