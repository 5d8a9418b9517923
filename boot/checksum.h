// Checksum manifests ("checksum.vela"): one line per file with the checksum command's
// checksum and size, the file's name, a sample position and a sample sum, optionally
// closed by a "#Velacksum" trailer with the totals.
#pragma once

#include <cstdint>

// Name of the manifest in the directory whose files it lists.
inline constexpr char VELA_CHECKSUM_FILE[] = "checksum.vela";
// The platform's checksum command, run as: cksum -o 3 FILE.
inline constexpr char VELA_CKSUM_COMMAND[] = "/usr/bin/cksum";
// Where the verifier keeps the reference line of the entry being verified.
inline constexpr char VELA_CKSUM_TMP_FILE[] = "/tmp/cksum.tmp";

// Samples up to four bytes of `path` (links are not followed). `position` is in and out:
// the requested sample position (file size plus offset, as a manifest stores it; negative
// chooses a pseudo-random offset), then the offset actually sampled. On success `sum` is
// the sample sum and `size` the file's size (a link's target length). Returns 0 or one of
// VLIBC_ERR_STAT, VLIBC_ERR_OUT_OF_RANGE, VLIBC_ERR_OPEN, VLIBC_ERR_SEEK, VLIBC_ERR_READ,
// and VLIBC_ERR_NO_ARGUMENT for a missing argument. Outputs are written only on success.
int VELACksumSample(const char *path, int64_t *position, int64_t *sum, int64_t *size);

// Verifies "checksum.vela" in `dir` against the files it lists. Returns 0 when every entry
// matches, else the first failure's code (VLIBC_ERR_* values). Logs nothing.
int VELAChecksumVerify(const char *dir);

// Writes a one-entry manifest for the file `path` into the file's directory, replacing any
// manifest there. 1 on success, 0 on failure (logged).
int UPDTWriteChecksum(const char *path);

// How VELAChecksumExtract treats its target file.
enum VELAChecksumExtractMode : int {
    VELA_CKSUM_EXTRACT_APPEND = 0,   // add to what the target holds
    VELA_CKSUM_EXTRACT_REPLACE = 1,  // the target holds only the extracted lines
};

// Reduced manifests: puts the lines of `manifest` that contain `key` into the file
// `target`. The match ignores case and takes `key` as a basic regular expression, so it
// may also catch unrelated lines. `key` and `manifest` reach grep as plain words. The
// target is a scratch file (mode 0600): replacing makes it anew whatever stood at its name
// (VLIBCFileScratchOpen); adding needs the regular file of our own that an earlier call
// or the caller made there, and fails rather than start over with the collected lines
// lost. Returns
// grep's exit status (0 when a line matched, non-zero when none did or the manifest is
// missing), or -1 with the error record set when the target cannot be opened or grep
// cannot be run.
int VELAChecksumExtract(const char *key, const char *manifest, const char *target, int mode);

// Longest checksum or size field kept by VELAChecksumEntryFind, with its terminating zero.
inline constexpr int VELA_CKSUM_FIELD_SIZE = 16;

// The checksum and size fields of one manifest entry, as text.
struct VELAChecksumEntry {
    char checksum[VELA_CKSUM_FIELD_SIZE];
    char size[VELA_CKSUM_FIELD_SIZE];
};

// Looks in the manifest file `manifest` for the first entry whose name field is exactly
// `name` (the grep of a reduced manifest may also bring lines of other files). 1 when
// found, with its fields in `entry` when given; 0 when no entry names it; -1 with the error
// record set when the manifest cannot be opened or read.
int VELAChecksumEntryFind(const char *manifest, const char *name, VELAChecksumEntry *entry);
