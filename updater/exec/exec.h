// Running the updater's helper commands (cp, rm, mkdir, grep, sync) by path, never as a shell line.
// The argument vector keeps names that come from outside (volumes, patch files) single words:
// they cannot become shell syntax or options.
#pragma once

#include <string>
#include <vector>

#include "vlibc/vlibc_proc.h"

// Child options for these commands: they keep the working directory (the patch
// directory) and the standard streams, and inherit no other descriptor.
inline constexpr int UPDT_EXEC_FLAGS = VLIBC_FORK_CLOSE_FDS;

// Runs `path` with `args` (arguments 1 onwards; argument 0 is the path) and waits. With
// `stdoutFd` not -1 the child's standard output is that descriptor (the ">" and ">>" of a
// command line, opened by the caller). 0 when the program ran and exited with 0; -1
// otherwise, logged with the command and its exit status.
int UPDTExecute(const char *path, const std::vector<std::string> &args, int stdoutFd = -1);

// Runs `path` with `args` like UPDTExecute, without logging. The exit status 0..255, or
// 255 when the program could not be run to its end (as a shell would report it).
int UPDTRunStatus(const char *path, const std::vector<std::string> &args, int stdoutFd = -1);

// The command as one line for log messages: the path and the arguments, space separated
// (empty when memory runs out).
std::string UPDTCommandText(const char *path, const std::vector<std::string> &args) noexcept;
