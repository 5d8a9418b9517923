// updater-patch: builds, checks and tries system-upgrade patches for the people who make
// them. It links the updater's own libraries so that it judges a patch as the updater will.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

namespace vela::patchtool {

// ---- POSIX cksum (what the appliance's "cksum -o 3" prints) ----------------------------

// The CRC of the POSIX cksum utility, fed in pieces.
class PosixCrc {
  public:
    void Update(const unsigned char *data, size_t length);
    // The checksum of everything fed so far (the byte count is folded in).
    uint32_t Value() const;
    uint64_t length() const { return length_; }

  private:
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

// Checksum and byte count of the file at `path`. False (errno set) when it cannot be read.
bool PosixCksumFile(const std::string &path, uint32_t &crc, uint64_t &size);

// ---- Known models ------------------------------------------------------------------------

// One appliance model, from the table the simulated appliance is made from.
struct Model {
    const char *name;     // vela_hw_version without "-j" ("HX920+")
    const char *unique;   // its velainfo.conf "unique"; a patch must carry the same
    int64_t factory_kib;  // size of the factory partition
    int64_t boot_kib;     // size of the boot partition
};
const std::vector<Model> &KnownModels();
// The model of that name, or null.
const Model *FindModel(std::string_view name);
// "HX920+, HX210+, HX420rx+", for messages.
std::string KnownModelNames();

// ---- Patch directory ---------------------------------------------------------------------

enum class EntryType { kRegular, kDirectory, kSymlink, kSpecial };

struct DirEntry {
    std::string name;
    EntryType type;
};

// The entries directly in `dir`, sorted by name; nullopt when it cannot be read.
std::optional<std::vector<DirEntry>> ListPatchDir(const std::string &dir);

// What the updater copies to the boot partition, from the boot file table: the patch's
// file names, and whether the patch must carry them.
struct BootImage {
    std::string file;  // name in the patch directory
    std::string key;   // manifest key the updater searches for
    bool required;
};
std::vector<BootImage> BootImages();

// Files listed for the recovery patch must fit a name slot with its terminating zero.
inline constexpr size_t kNameSlot = 64;

// ---- Manifest ------------------------------------------------------------------------------

// The manifest line of `dir`/`name` ("CHECKSUM SIZE NAME POSITION SUM\n"), its sample
// offset derived from the content (the same content gives the same line). False with `error` set
// when the file cannot be read.
bool ManifestLine(const std::string &dir, const std::string &name, std::string &line,
                  std::string &error);

// One manifest line's verdict from the updater's verifier.
struct LineVerdict {
    int line_number;
    std::string text;  // without the line feed
    int code;          // 0 or the verifier's VLIBC_ERR_* code
};

// Verifies `dir`/checksum.vela with the updater's verifier, the checksum computed here
// instead of by the platform's command. `lines` receives every line's verdict (going on
// after failures); the result is what the updater's verification would answer.
int VerifyManifest(const std::string &dir, std::vector<LineVerdict> &lines);

// What a verifier code means, for people.
std::string CodeText(int code);

// Why the manifest line `text` of `dir` fails with VLIBC_ERR_MISMATCH: which field differs
// (checksum, size, sample sum) or that the line is malformed, and what to do.
std::string MismatchText(const std::string &dir, const std::string &text);

// ---- VERSION ---------------------------------------------------------------------------

// A key the updater reads from the patch's VERSION, with its read limit (terminator
// included) and whether its value must be a number.
struct VersionKey {
    const char *name;
    int limit;
    bool numeric;
    bool required;
};
const std::vector<VersionKey> &VersionKeys();
inline constexpr const char *kSizeKeys[] = {"extractsize", "packageextractsize",
                                            "indexdbextractsize", "velahdpackimgextractsize"};

// Sets `values` (key, value) in the key-value file `path`: the first assignment of each
// key gets the new value (its quoting kept), a key without one is appended; every other
// line stays as it is. Replaces the file atomically. False with `error` set on failure.
bool SetVersionValues(const std::string &path,
                      const std::vector<std::pair<std::string, std::string>> &values,
                      std::string &error);

// ---- Archives --------------------------------------------------------------------------

struct XzArchive {
    uint64_t blocks = 0;
    uint64_t uncompressed = 0;
};
// Reads an xz archive's index with "xz --robot --list". False with `error` set when the
// file is not an xz archive xz can read.
bool ReadXzArchive(const std::string &path, XzArchive &info, std::string &error);

// Whether the xz archive at `path` holds a whole tar: decodes all of it and walks every
// member header to the end-of-archive block, as "tar -t" reads it. False with `error` set;
// `cut` tells a tar that starts well but ends too soon from something that is no tar.
bool XzHoldsTar(const std::string &path, std::string &error, bool &cut);

// Whether the 512 bytes at `header` are a valid first tar member header.
bool IsTarHeader(const unsigned char *header, std::string &error);

// Walks a tar stream fed in pieces: checks every member header and skips each member's
// data, so that a tar cut short, in a header, in a member's data or between two members,
// is found.
class TarWalk {
  public:
    // False once the stream is known bad; what follows is then ignored.
    bool Feed(const unsigned char *data, size_t length);
    // The verdict at the end of the stream: true for a whole archive.
    bool Finish();
    const std::string &error() const { return error_; }
    // Whether the stream began as a tar and ended too soon.
    bool cut() const { return cut_; }
    uint64_t members() const { return members_; }

  private:
    bool Header();
    bool Fail(std::string error, bool cut = false);

    enum class State { kHeader, kData, kEnd, kFailed };
    State state_ = State::kHeader;
    unsigned char header_[512] = {};
    size_t have_ = 0;       // bytes of the header read so far
    uint64_t skip_ = 0;     // bytes of member data (and padding) still to skip
    uint64_t members_ = 0;  // members, extension headers not counted
    uint64_t offset_ = 0;   // bytes fed
    std::string name_;      // the member being read
    std::string error_;
    bool cut_ = false;
};

// Bytes of every regular file below `dir`.
uint64_t TreeBytes(const std::string &dir);

// KiB the way VERSION records extract sizes: rounded up, at least 1.
int64_t KibOf(uint64_t bytes);

// The extract size each of the four keys should hold for `dir`, in kSizeKeys order. False
// with `error` set when an archive cannot be read.
bool ExtractSizes(const std::string &dir, int64_t (&sizes)[4], std::string &error);

// ---- Progress ------------------------------------------------------------------------------

// One line of progress on a terminal, rewritten in place ("updater-patch build: TEXT; m:ss
// elapsed") and cleared when done; nothing at all when not enabled (output not a terminal).
class ProgressLine {
  public:
    ProgressLine(int fd, bool enabled);
    // On standard error while that is a terminal.
    static ProgressLine OnTerminal();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;
    ProgressLine(ProgressLine &&) = default;
    ~ProgressLine();
    bool enabled() const { return enabled_; }
    void Show(const std::string &text);
    void Clear();

  private:
    int fd_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
};

// Runs `work` and returns its result; while it runs, `line` shows `status()` twice a second
// (when `line` is null or not enabled, `work` just runs).
int ProgressRun(ProgressLine *line, const std::function<int()> &work,
                const std::function<std::string()> &status);

// Archive blocks of this size decode independently, one per core.
inline constexpr uint64_t kBlockBytes = 16ull << 20;

// Recompresses `dir`/hda1.tgz into independent kBlockBytes blocks (same content). Prints
// sizes and the decoding times measured here to `report`; an archive that already has
// blocks, or holds no more than one block, is left alone (and `report` says so), and so is
// a patch without hda1.tgz. False with `error` set.
// `progress`, when given, shows how far the decoding and compressing are.
bool RecompressSystemArchive(const std::string &dir, std::string &report, std::string &error,
                             ProgressLine *progress = nullptr);

// ---- Findings ----------------------------------------------------------------------------

enum class Severity { kInfo, kWarning, kError };

struct Finding {
    Severity severity;
    std::string code;  // stable name of the kind of finding, for scripts ("archive-not-tar")
    std::string file;  // the patch file concerned; the patch directory for the patch as a whole
    std::string text;
};

const char *SeverityName(Severity severity);
// JSON values of machine output, valid UTF-8 whatever the names hold (see Utf8Escaped);
// `escaped` is set when a value was escaped, and JsonEscapeNote then says how in `root`.
json_object *JsonText(std::string_view text, bool &escaped);
json_object *FindingsArray(const std::vector<Finding> &findings, bool &escaped);
void JsonEscapeNote(json_object *root, bool escaped);

// 0 clean, 1 warnings, 2 errors.
int ExitCodeOf(const std::vector<Finding> &findings);
std::string FindingsText(const std::vector<Finding> &findings);
std::string FindingsJson(const std::string &dir, const std::vector<Finding> &findings);

// `text` made valid UTF-8 for machine output: when it is not, each byte outside a valid
// sequence becomes the four characters \xHH and each backslash two, and `escaped` is set.
std::string Utf8Escaped(std::string_view text, bool &escaped);

// The problems of `dir`/VERSION, one per key, plus the updater's own verdict on the
// record; empty when the updater reads a valid record.
std::vector<Finding> VersionProblems(const std::string &dir);

// The problems of the localized texts under `dir`/texts that the check job (-p) reads.
std::vector<Finding> TextProblems(const std::string &dir);

// The patch's own updater program: missing, not a regular file, not executable, not an
// x86-64 ELF program, or a program without the updater's usage text (another program).
std::vector<Finding> UpdaterProblems(const std::string &dir);

// Boot images and boot loaders of 0 bytes, which install without complaint and leave the
// appliance unable to boot.
std::vector<Finding> EmptyBootFiles(const std::string &dir);

// Boot images against the boot partition, and boot loader files against the factory
// partition, of each model (sizes from the table of known models).
std::vector<Finding> BootSpaceProblems(const std::string &dir,
                                       const std::vector<const Model *> &models);

// The model names of the two old models that take their boot loader from "grub.oldmodel".
inline constexpr const char *kOldModels[] = {"HX210+", "HX420rx+"};

// ---- The upgrade path ------------------------------------------------------------------

// How the version gate treats installed systems: one finding per range of systems.
std::vector<Finding> UpgradePathFindings(int32_t patch_major, int32_t patch_build);

// ---- Verbs ---------------------------------------------------------------------------------

struct BuildOptions {
    // Recompress a single-block hda1.tgz into blocks; off keeps the archive byte for byte.
    bool split_blocks = true;
    bool json = false;
};
// Refusals of `build` (errors with their stable codes); empty when the patch can be built.
std::vector<Finding> BuildRefusals(const std::string &dir);
int BuildPatch(const std::string &dir, const BuildOptions &options);

struct CheckOptions {
    // Known model names (vela_hw_version without "-j") the patch is meant for; empty: the
    // models whose "unique" the patch carries (every model when it carries none of theirs).
    std::vector<std::string> models;
};
std::vector<Finding> CheckPatch(const std::string &dir, const CheckOptions &options = {});

int TryPatch(const std::string &verb, const std::vector<std::string> &args);

// Writes all of `text` to `fd`, going on after interruptions. False on a write error.
bool WriteAll(int fd, std::string_view text);

}  // namespace vela::patchtool
