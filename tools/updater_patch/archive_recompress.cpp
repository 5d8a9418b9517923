/*
 * Rewrites a patch's single-block hda1.tgz xz archive as a multi-block one, whose block headers
 * carry the sizes that threaded decoding needs. RecompressSystemArchive leaves the file untouched
 * when it is missing, already has more than one block, or holds no more than kBlockBytes
 * uncompressed. Otherwise it decodes the archive into one scratch file and compresses that with xz
 * -T0 and the fixed block size into a second scratch file. It checks that the result has the same
 * uncompressed size and renames it over the original. Both xz runs go through ProgressRun with a
 * lambda that reports the size of the scratch file being written. Each ScratchFile unlinks its
 * file at scope end unless Keep was called, which happens only after the rename. Last, it times
 * the decoding of both archives and writes a report of sizes and speed.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace vela::patchtool {

namespace {

constexpr char kXz[] = "/usr/bin/xz";

// Removes a scratch file when the scope ends unless it was kept.
class ScratchFile {
  public:
    // mkostemp fills in the trailing XXXXXX of path_ in place, so path_ then names the created
    // file. O_CLOEXEC keeps the descriptor out of child processes. On failure path_ is cleared, so
    // the destructor unlinks nothing.
    explicit ScratchFile(std::string pattern) : path_(std::move(pattern)) {
        fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
        if (!fd_) {
            path_.clear();
        }
    }
    // Copying is deleted because two copies would each unlink the same path.
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    ~ScratchFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    bool ok() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    // Called once the file has been renamed into place, so the destructor no longer removes it;
    // the descriptor is still closed by fd_.
    void Keep() { path_.clear(); }

  private:
    std::string path_;
    vlibc::UniqueFd fd_;
};

// Seconds xz takes to decode `path` using every core of this host.
double DecodeSeconds(const std::string &path, ProgressLine *progress, const char *what) {
    const auto start = std::chrono::steady_clock::now();
    if (ProgressRun(
            progress,
            [&] {
                return VLIBCProcExecv(kXz, 0, {"-T0", "-t", "--", path});
            },
            [&] { return std::string("hda1.tgz: timing the decoding of ") + what; }) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// This value is used only to print whole MiB in progress and report lines.
constexpr uint64_t kMiB = 1 << 20;

uint64_t SizeOf(int fd) {
    struct stat st {};
    // Returns 0 when fstat fails, so the progress line then shows nothing done yet.
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string Mib(uint64_t bytes) {
    // The division truncates, so 1.9 MiB prints as 1.
    return std::to_string(bytes / kMiB);
}

}  // namespace

bool RecompressSystemArchive(const std::string &dir, std::string &report, std::string &error,
                             ProgressLine *progress) {
    const std::string path = dir + "/hda1.tgz";
    struct stat old_st {};
    // lstat also catches a path that exists but cannot be examined; only ENOENT counts as having
    // no archive.
    if (::lstat(path.c_str(), &old_st) != 0) {
        if (errno == ENOENT) {
            report = "hda1.tgz: none in the patch; nothing to recompress\n";
            return true;
        }
        error = "hda1.tgz: " + std::string(std::strerror(errno));
        return false;
    }
    XzArchive before;
    // ReadXzArchive's own message is kept and prefixed with the file name.
    if (!ReadXzArchive(path, before, error)) {
        error = "hda1.tgz: " + error;
        return false;
    }
    // Only a one-block archive is rewritten; any other block count is reported and left alone.
    if (before.blocks != 1) {
        report = "hda1.tgz: already " + std::to_string(before.blocks) + " blocks; left as it is\n";
        return true;
    }
    // An archive no larger than one block would come out as a single block again, so splitting it
    // gains nothing.
    if (before.uncompressed <= kBlockBytes) {
        report = "hda1.tgz: " + std::to_string(before.uncompressed) +
                 " bytes uncompressed, not more than one block of " +
                 std::to_string(kBlockBytes >> 20) + " MiB; left as it is\n";
        return true;
    }
    // Minutes for a large system: say what is going on before it starts.
    std::fprintf(stderr,
                 "updater-patch: hda1.tgz: recompressing %llu MiB into blocks of %llu MiB on every "
                 "core, then timing its decoding (--single-block skips this)\n",
                 static_cast<unsigned long long>(before.uncompressed >> 20),
                 static_cast<unsigned long long>(kBlockBytes >> 20));
    // Both scratch files sit in dir, so the final rename stays within one file system.
    ScratchFile tar(dir + "/.hda1.tar.XXXXXX");
    ScratchFile packed(dir + "/.hda1.tgz.XXXXXX");
    if (!tar.ok() || !packed.ok()) {
        // errno is the one left by whichever mkostemp failed.
        error = dir + ": cannot create a scratch file: " + std::strerror(errno);
        return false;
    }
    // The multi-threaded compressor writes the block sizes into the block headers, which
    // threaded decoding needs.
    const std::string block_size = "--block-size=" + std::to_string(kBlockBytes);
    const auto decode = [&] { return VLIBCProcExecv(kXz, 0, {"-cd", "--", path}, tar.fd()); };
    const auto decoded = [&] {
        const uint64_t done = SizeOf(tar.fd());
        return "hda1.tgz: decoding: " + Mib(done) + " of " + Mib(before.uncompressed) + " MiB (" +
               std::to_string(100 * done / before.uncompressed) + " %)";
    };
    const auto compress = [&] {
        // The tar is read back by its path, after decoding has written it through the descriptor.
        return VLIBCProcExecv(kXz, 0, {"-c", "-6", "-T0", block_size, "--", tar.path()},
                              packed.fd());
    };
    // How much input xz has read is not to be seen from here; it writes each block once it
    // is compressed, and the single block's size is about what the blocks come to.
    const auto compressed = [&] {
        return "hda1.tgz: compressing into " + Mib(kBlockBytes) +
               " MiB blocks: " + Mib(SizeOf(packed.fd())) + " of about " +
               Mib(static_cast<uint64_t>(old_st.st_size)) + " MiB written";
    };
    // Because of the short-circuit, compression runs only after decoding succeeds.
    if (ProgressRun(progress, decode, decoded) != 0 ||
        ProgressRun(progress, compress, compressed) != 0) {
        error = "hda1.tgz: xz failed to recompress it";
        return false;
    }
    XzArchive after;
    // The only content check is an equal uncompressed size; the block count in after is only
    // reported.
    if (!ReadXzArchive(packed.path(), after, error) || after.uncompressed != before.uncompressed) {
        error = "hda1.tgz: the recompressed archive does not hold the same content";
        return false;
    }
    struct stat new_st {};
    // Copies the original's permission bits so that the renamed file keeps them. It then flushes
    // the data before the file replaces hda1.tgz, and takes the new size for the report.
    if (::fchmod(packed.fd(), old_st.st_mode & 07777) != 0 || ::fsync(packed.fd()) != 0 ||
        ::fstat(packed.fd(), &new_st) != 0) {
        error = "hda1.tgz: " + std::string(std::strerror(errno));
        return false;
    }
    // The original is timed before the rename, while path still names the single-block archive.
    const double single = DecodeSeconds(path, progress, "the single block");
    const double split = DecodeSeconds(packed.path(), progress, "the new blocks");
    // If the rename fails, the original stays in place and packed's destructor removes the new
    // file.
    if (::rename(packed.path().c_str(), path.c_str()) != 0) {
        error = "hda1.tgz: cannot be replaced: " + std::string(std::strerror(errno));
        return false;
    }
    packed.Keep();

    char line[512];
    // Growth is a percentage of the old size: 100000000 to 101500000 bytes gives +1.50 %. The old
    // size is non-zero, because the archive held more than one block of data.
    const double growth =
        100.0 * (static_cast<double>(new_st.st_size) - static_cast<double>(old_st.st_size)) /
        static_cast<double>(old_st.st_size);
    std::snprintf(line, sizeof line,
                  "hda1.tgz: 1 block -> %llu blocks of %llu MiB; %lld -> %lld bytes (%+.2f %%)\n",
                  static_cast<unsigned long long>(after.blocks),
                  static_cast<unsigned long long>(kBlockBytes >> 20),
                  static_cast<long long>(old_st.st_size), static_cast<long long>(new_st.st_size),
                  growth);
    report = line;
    // A -1 from either timing leaves the timing line out of the report.
    if (single > 0 && split > 0) {
        // A busy build host can measure the split archive slower: say so rather than
        // print a speed-up below one.
        const double gain = single / split;
        // A gain of 2.5 prints "2.5x faster", and a gain of 0.5 prints "2.0x slower".
        std::snprintf(line, sizeof line,
                      "decoding here with %u cores (xz -T0): %.2f s -> %.2f s, %.1fx %s; "
                      "the appliance decodes the new archive on all its cores where its xz "
                      "decodes with threads\n",
                      std::thread::hardware_concurrency(), single, split,
                      gain >= 1.0 ? gain : 1.0 / gain, gain >= 1.0 ? "faster" : "slower");
        report += line;
    }
    return true;
}

}  // namespace vela::patchtool
