/*
 * Explains why a checksum.vela line failed to verify by checking it again against the file on
 * disk. It returns the first disagreement found, in this order: a CRLF ending, malformed fields,
 * size, CRC, sample position, sample sum. It returns an empty string when the file cannot be found
 * or read, or when nothing disagrees.
 */
#include <charconv>
#include <string_view>

#include <sys/stat.h>

#include "boot/checksum.h"
#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

namespace {

constexpr char kRebuild[] =
    ": the file changed since the manifest was built: run updater-patch build";

// Splits on spaces and tabs and collapses runs of them; a blank line gives no words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    while (true) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            return words;
        }
        line.remove_prefix(start);
        const size_t end = std::min(line.find_first_of(" \t"), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
}

// The whole text must be a non-negative decimal: "12x", "-1" and out-of-range values are rejected.
bool Decimal(std::string_view text, int64_t &value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

std::string MismatchText(const std::string &dir, const std::string &text) {
    // This is tested first because the CR would otherwise stay in the last word and report the
    // line as malformed.
    if (!text.empty() && text.back() == '\r') {
        return "the line ends with a carriage return (CRLF line ends, as some editors and "
               "transfers write them): the updater reads it as part of the last field; write "
               "checksum.vela with LF line ends only: run updater-patch build";
    }
    const std::vector<std::string_view> words = Words(text);
    int64_t size = 0;
    int64_t position = 0;
    int64_t sum = 0;
    // Words after the fifth are ignored. The checksum in words[0] is not parsed here; it is
    // compared as text further down.
    if (words.size() < 5 || !Decimal(words[1], size) || !Decimal(words[3], position) ||
        !Decimal(words[4], sum)) {
        return "the line is malformed (it needs CHECKSUM SIZE NAME POSITION SUM, numbers in "
               "decimal): run updater-patch build";
    }
    std::string path = dir + "/" + std::string(words[2]);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // The manifest key may differ from the patch file name, so a missing path is retried under
        // the boot image's file name.
        for (const BootImage &image : BootImages()) {
            if (image.key == words[2] && image.file != image.key) {
                path = dir + "/" + image.file;
            }
        }
        if (::lstat(path.c_str(), &st) != 0) {
            return "";
        }
    }
    // Anything that is neither a regular file nor a symlink counts as size 0.
    const int64_t actual = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? st.st_size : 0;
    if (actual != size) {
        return "size differs: listed " + std::to_string(size) + " bytes, the file has " +
               std::to_string(actual) + kRebuild;
    }
    if (S_ISREG(st.st_mode)) {
        uint32_t crc = 0;
        uint64_t bytes = 0;
        if (!PosixCksumFile(path, crc, bytes)) {
            return "";
        }
        // The comparison is textual, so a listed "007" does not match a CRC of 7.
        if (std::to_string(crc) != words[0]) {
            return "checksum differs: listed " + std::string(words[0]) + ", the file gives " +
                   std::to_string(crc) + kRebuild;
        }
    }
    int64_t at = position;
    int64_t actual_sum = 0;
    int64_t sampled = 0;
    // For example, size 300 with position 250 is flagged; an empty file accepts any position.
    if (position < size && size > 0) {
        return "sample position " + std::to_string(position) +
               " is smaller than the size (a position is size + offset): run updater-patch build";
    }
    // If the sample cannot be read, no message is produced and the function falls through to "".
    if (VELACksumSample(path.c_str(), &at, &actual_sum, &sampled) == 0 && actual_sum != sum) {
        return "sample sum differs: listed " + std::to_string(sum) + ", the file gives " +
               std::to_string(actual_sum) + kRebuild;
    }
    return "";
}

}  // namespace vela::patchtool
