/*
 * Reads facts about the archives in an updater patch directory. ReadXzArchive first checks the
 * file's leading magic bytes. It then runs xz --robot --list and takes the block count and
 * uncompressed size from the "file" line of the output. A failed xz run, or output with no usable
 * line, is an error. ExtractSizes fills four KiB sizes in a fixed order: three come from the
 * uncompressed sizes of archives read through ReadXzArchive, and one from the total of regular
 * files under packages, summed by TreeBytes. A missing archive counts as zero bytes, but any other
 * stat or read failure stops with an error that names the archive.
 */
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <sys/stat.h>

#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace vela::patchtool {

namespace {

constexpr char kXz[] = "/usr/bin/xz";

// The tab-separated fields of one line of xz's robot output.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        // Each tab ends one field, so "a\tb\t" gives {"a", "b", ""}, and a line without a tab is a
        // single field.
        const size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

bool ToNumber(std::string_view text, uint64_t &value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits within uint64_t range, so "12x", "-1" and "" are all rejected.
    return ec == std::errc() && end == text.data() + text.size();
}

// The six bytes every xz stream starts with.
bool HasXzMagic(const std::string &path) {
    static constexpr unsigned char kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    unsigned char head[6] = {};
    // The "e" mode opens the file close-on-exec, so processes started later do not inherit it.
    vlibc::UniqueFile file(std::fopen(path.c_str(), "rbe"));
    // A file shorter than six bytes fails the fread count check and is rejected before any
    // compare.
    return file && std::fread(head, 1, sizeof head, file.get()) == sizeof head &&
           std::memcmp(head, kMagic, sizeof kMagic) == 0;
}

}  // namespace

bool ReadXzArchive(const std::string &path, XzArchive &info, std::string &error) {
    if (!HasXzMagic(path)) {
        error = "not an xz archive (the updater unpacks it with \"xz -cd\")";
        return false;
    }
    // A name starting with "-" must not read as an option.
    FILE *pipe = VLIBCProcPopen(kXz, "r", "--robot", "--list", "--", path.c_str(), nullptr);
    if (!pipe) {
        error = std::string("cannot run ") + kXz;
        return false;
    }
    bool found = false;
    char buf[1024];
    // All of the output is read, even after a match, so xz can finish writing before pclose waits
    // for it. A later matching line overwrites the values of an earlier one.
    while (VLIBCProcFgets(buf, sizeof buf, pipe)) {
        std::string_view line(buf);
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        // "file  streams  blocks  compressed  uncompressed  ratio  check  padding"
        const auto fields = Fields(line);
        // In the column order above, fields 2 and 4 are the blocks and uncompressed columns. A
        // line whose numbers do not parse leaves found as it was.
        if (fields.size() >= 5 && fields[0] == "file" && ToNumber(fields[2], info.blocks) &&
            ToNumber(fields[4], info.uncompressed)) {
            found = true;
        }
    }
    const int status = VLIBCProcPclose(pipe);
    // A non-zero exit status fails the read even when a "file" line was parsed.
    if (status != 0 || !found) {
        error = "not an xz archive that xz can read (the updater unpacks it with \"xz -cd\")";
        return false;
    }
    return true;
}

// Symlinks are skipped, and so are symlinks that point to regular files. A directory that cannot
// be opened yields 0, and an iteration error ends the walk with the sum counted so far.
uint64_t TreeBytes(const std::string &dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            total += it->file_size(ec);
        }
    }
    return total;
}

int64_t KibOf(uint64_t bytes) {
    // Rounds up to whole KiB: 1 and 1024 bytes give 1, and 1025 bytes give 2. Zero bytes also
    // gives 1, so a missing entry still reports 1 KiB.
    const uint64_t kib = (bytes + 1023) / 1024;
    return kib == 0 ? 1 : static_cast<int64_t>(kib);
}

bool ExtractSizes(const std::string &dir, int64_t (&sizes)[4], std::string &error) {
    // In the order of kSizeKeys: the system archive, the package directory, the index
    // and hd-pack archives. What the patch lacks counts as empty.
    const char *archives[4] = {"hda1.tgz", nullptr, "indexdb.txz", "velahdpack_img.txz"};
    for (int i = 0; i < 4; ++i) {
        uint64_t bytes = 0;
        if (!archives[i]) {
            bytes = TreeBytes(dir + "/packages");
        } else {
            const std::string path = dir + "/" + archives[i];
            struct stat st {};
            // This only tests whether the archive exists; its contents are read by ReadXzArchive.
            if (::lstat(path.c_str(), &st) == 0) {
                XzArchive info;
                std::string why;
                if (!ReadXzArchive(path, info, why)) {
                    error = std::string(archives[i]) + ": " + why;
                    return false;
                }
                bytes = info.uncompressed;
            } else if (errno != ENOENT) {
                error = std::string(archives[i]) + ": " + std::strerror(errno);
                return false;
            }
        }
        sizes[i] = KibOf(bytes);
    }
    return true;
}

}  // namespace vela::patchtool
