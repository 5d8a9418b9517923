#include "vlibc/vlibc_error.h"

namespace {
// Three plain stores on every failure path: no allocation, safe when memory is short.
thread_local int t_code = 0;
thread_local const char *t_file = nullptr;
thread_local int t_line = 0;
}  // namespace

void VLIBCErrorSet(int code, const char *file, int line) {
    t_code = code;
    t_file = file;
    t_line = line;
}

int VLIBCErrorCode() { return t_code; }

const char *VLIBCErrorFile() { return t_file; }

int VLIBCErrorLine() { return t_line; }
