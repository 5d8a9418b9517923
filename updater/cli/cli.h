// The command line and the dispatch: the settings from the options, then the one job they ask for.
#pragma once

#include "updater/settings.h"

// The first line of the usage text. updater-patch recognises the program by it.
inline constexpr char UPDT_USAGE_FIRST_LINE[] =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]";

// Whole program: start-up, command line, dispatch. Returns the exit status.
int UPDTMain(int argc, char **argv);
// Puts SIGCHLD back to its default action and unblocks every signal: what the caller
// left there must not keep us from waiting for our children.
void UPDTSignalsReset();

// Resets `s` to the defaults ("/volume1", "enu", every flag off); keeps the derived
// platform facts.
void UPDTSettingsDefaults(UPDTRunSettings &s);

// Parses the command line into `s`. Returns 0 to go on, or 1 when an option ended the
// process at once; then `exitStatus` holds its status.
int UPDTParseArgs(int argc, char **argv, UPDTRunSettings &s, int &exitStatus);

// Sets network-install mode from the presence of "/initrd" and, in that mode, runs the
// disable-NCQ script. 0, or -1 (logged) when "/initrd" cannot be looked at: only a missing
// one means network install.
int UPDTModeDetect(UPDTRunSettings &s);

enum class UPDTJob {
    DiskCheck,
    DiskCheckRefused,
    RecoverCheck,
    ChecksOnly,
    PreHooks,
    PostHooks,
    UpdateRun,
};

// The one job for these settings; the first matching rule wins.
UPDTJob UPDTJobSelect(const UPDTRunSettings &s);
// Runs the job and returns its result.
int UPDTJobRun(UPDTJob job, UPDTRunSettings &s);
