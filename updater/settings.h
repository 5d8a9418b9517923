// The run settings: what the command line asked for, read by every job and step.
#pragma once

// Filled once from the command line (and the derived values right after); read by every job.
struct UPDTRunSettings {
    char targetVolume[32];   // -v, -d, -r; "/tmp" for -g on eMMC-boot models
    char language[8];        // -l
    char programPath[1024];  // -p: the program's own invocation path
    char patchDir[256];      // absolute while an update runs; as given for -f and -b
    char recoverRoot[32];    // -a
    const char *argv0;       // first command-line word; the patch directory is derived from it

    bool groupUpdate;    // -g
    bool smallUpdate;    // -r
    bool unpackAlways;   // -x
    bool imageBackup;    // -i
    bool finishLetterS;  // -s
    bool checksOnly;     // -p
    bool runPreHooks;    // -k pre
    bool runPostHooks;   // -k post
    bool diskCheck;      // -d
    bool recoverCheck;   // -a

    bool networkInstall;  // "/initrd" is missing: we run from the installer's ramdisk
    bool bootPartitionsPresent;
    bool emmcBoot;
};

extern UPDTRunSettings g_runSettings;
