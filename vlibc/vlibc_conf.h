// Platform capability flags read from /etc.defaults/velainfo.conf, and the build banner.
#pragma once

inline constexpr const char *VLIBC_PLATFORM_DEFAULTS = "/etc.defaults/velainfo.conf";
inline constexpr const char *VLIBC_DUALHEAD_MARKER = "/tmp/.dualhead";
inline constexpr const char *VLIBC_NOT_DUALHEAD_MARKER = "/tmp/.not.dualhead";

int VLIBCConfKeyIsYes(const char *key);
int VLIBCConfIsUsbStation();
int VLIBCConfIsRaidSupported();
int VLIBCConfIsDualHead();
void VLIBCBuildBannerPrint();
