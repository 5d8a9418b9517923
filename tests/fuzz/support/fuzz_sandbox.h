// A private root for fuzz targets whose routines use fixed system paths (/tmp scratch files,
// /usr/vela/..., /run/...): the process gets its own mount and IPC namespaces and a fresh
// tmpfs as "/", so nothing of the host is read or written below "/" afterwards (only /proc
// is mounted there, for the sanitizers' leak check). Needs root.
//
// The working directory is kept outside the new root on purpose: libFuzzer reads its corpus
// and writes crash files through relative paths, which stay in the caller's directory. The
// code under test must therefore be given absolute paths only.
#pragma once

#include <string>
#include <vector>

namespace fuzzsupport {

struct SandboxOptions {
    std::vector<std::string> dirs;  // created below the new "/" ("tmp" gets mode 1777)
    // The host's /usr read-only, with /bin, /lib, /lib64 and /sbin as links into it, and
    // /dev/null: for routines that run programs. /usr/bin/cksum is then the platform's
    // form ("-o 3 FILE" prints the POSIX CRC, size and name).
    bool tools = false;
};

// Enters the sandbox once per process; aborts with a message when it cannot be set up.
void EnterSandbox(const SandboxOptions &options);

// Writes `data` to `path` (created or truncated); aborts on failure.
void WriteFileOrDie(const std::string &path, const void *data, size_t size);
inline void WriteFileOrDie(const std::string &path, const std::string &text) {
    WriteFileOrDie(path, text.data(), text.size());
}

}  // namespace fuzzsupport
