// The per-thread error record of the platform library and the codes it holds.
#pragma once

enum VLIBCErrorCodes : int {
    VLIBC_ERR_VALUE_TOO_LONG = 0x0100,
    VLIBC_ERR_NO_MEMORY = 0x0200,
    VLIBC_ERR_NO_SUCH_FILE = 0x0700,
    VLIBC_ERR_NOT_A_DIRECTORY_END = 0x0800,
    VLIBC_ERR_OPEN = 0x0900,
    VLIBC_ERR_READ = 0x0A00,
    VLIBC_ERR_WRITE = 0x0B00,
    VLIBC_ERR_BAD_PARAMETER = 0x0D00,
    VLIBC_ERR_NOT_FOUND = 0x2000,
    VLIBC_ERR_SEEK = 0x2600,
    VLIBC_ERR_STAT = 0x2700,
    VLIBC_ERR_RENAME = 0x2800,
    VLIBC_ERR_EXEC = 0x2A00,
    VLIBC_ERR_NO_ARGUMENT = 0x3100,
    VLIBC_ERR_OUT_OF_RANGE = 0x3200,
    VLIBC_ERR_MISMATCH = 0x3800,
    VLIBC_ERR_MKDIR = 0x3C00,
    VLIBC_ERR_BAD_CONTENT = 0x4000,
    VLIBC_ERR_SYSTEM = 0x8100,
    VLIBC_ERR_FORK = 0x9700,
    VLIBC_ERR_NOT_A_DIRECTORY = 0xA100,
    VLIBC_ERR_OUTPUT_TOO_LONG = 0xBF00,
    VLIBC_ERR_CHILD = 0xE300,
};

// Stores code, source file and line into the calling thread's record. `file` is not
// copied: it must have static lifetime (a compile-time file name).
void VLIBCErrorSet(int code, const char *file, int line);
int VLIBCErrorCode();
// Null before the thread's first recorded failure.
const char *VLIBCErrorFile();
int VLIBCErrorLine();

// Appends `text` and a newline to `path` (created if missing) and syncs it. 0 or -1.
int VLIBCErrorLogSet(const char *path, const char *text);
