// The packages that the new release no longer runs, by package directory and shown name.
#include "updater/checks/pre_check.h"

// Packages that still install but do not work with this release.
const UPDTPackageEntry g_updtIncompatiblePackages[] = {
    {"PhotoShelf", "Photo Shelf"},
    {"MediaRelay", "Media Relay"},
    {"NoteDesk", "NoteDesk"},
    {nullptr, nullptr},
};

// Packages that this release drops altogether.
const UPDTPackageEntry g_updtNeverSupportPackages[] = {
    {"LegacyDlnaServer", "Legacy DLNA Server"},
    {"VelaMailbox", "Vela Mailbox"},
    {"FtpExplorer", "FTP Explorer"},
    {"RemoteConsole", "Remote Console"},
    {"TimeVault", "Time Vault Backup"},
    {nullptr, nullptr},
};
