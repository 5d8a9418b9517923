// The compatibility check (-p): can the running system take this patch, and why not?
// The verdict is explained in the user's language.
#pragma once

// Where the verdict goes for the caller to show: `can_continue` ("yes"/"no") and
// `reason` (an HTML fragment).
inline constexpr const char *UPDT_REASON_FILE = "/tmp/customized_reason";
// Returned when something is reported or a check cannot finish.
inline constexpr int UPDT_CHECK_REPORTED = 62;

// Decides whether the running system can take the patch that holds this program (the
// directory of g_runSettings.programPath) and leaves the verdict in UPDT_REASON_FILE,
// explained in g_runSettings.language. 0 when nothing needs to be shown (on a passive
// node of a running cluster nothing is checked or touched), else UPDT_CHECK_REPORTED.
int PreUpdateCheck();

// Outcomes of CheckPackageSizeFullVolume.
enum : int {
    UPDT_FULL_VOLUME_ROOM = 0,     // an internal volume has room, or there is none at all
    UPDT_FULL_VOLUME_FOUND = 1,    // no internal volume has room (or none could be listed)
    UPDT_FULL_VOLUME_FAILED = -1,  // the patch's record could not be read
};
// Is there an internal volume with more than twice the patch's package extract size free?
// The patch is the directory of `programPath`. Returns one of the outcomes above.
int CheckPackageSizeFullVolume(const char *programPath);

// A package that the new release no longer runs: its directory under /var/packages and
// the name the user knows it by.
struct UPDTPackageEntry {
    const char *id;
    const char *name;
};
// Both tables end with a row whose `id` is null.
extern const UPDTPackageEntry g_updtIncompatiblePackages[];
extern const UPDTPackageEntry g_updtNeverSupportPackages[];

// Copies `tmpl` into `out` (at most size - 1 characters, always terminated) with `text` in
// place of its first "%s"; every other character, "%" included, is copied as it stands.
// The template comes from the patch's strings file and is never used as a format. Returns
// the length written, or -1 on bad arguments.
int UPDTTemplateFill(const char *tmpl, const char *text, char *out, int size);

// The check result file of one run. Remove() deletes whatever is at the path (a link
// itself, never its target); the first Set() then creates the file afresh, exclusively
// and without following links, so a file planted by someone else in the meantime is never
// written into. Set() returns 1, or -1 with the VLIBC error record set.
class UPDTReasonFile {
  public:
    explicit UPDTReasonFile(const char *path = UPDT_REASON_FILE) : path_(path) {}
    // 0 when nothing is left at the path, else -1.
    int Remove();
    int Set(const char *key, const char *value);

  private:
    const char *path_;
    bool created_ = false;
};
