/*
 * Builds one checksum.vela line, "CHECKSUM SIZE NAME POSITION SUM", for a file in the patch
 * directory. A regular file gets its POSIX cksum CRC and a sample offset of CRC modulo its size. A
 * symlink gets checksum "0" and an offset of its size minus one. VELACksumSample then takes the
 * sample sum and reports the size it read. On failure the function returns false and leaves the
 * reason in `error`.
 */
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "boot/checksum.h"
#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

bool ManifestLine(const std::string &dir, const std::string &name, std::string &line,
                  std::string &error) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    // The sample offset comes from the content (its checksum modulo the size), so the same
    // directory always gives the same manifest; the verifier accepts any offset.
    std::string checksum = "0";
    int64_t offset = 0;
    uint64_t bytes = 0;
    // Other file types, such as directories, keep checksum "0", offset 0 and 0 bytes.
    if (S_ISREG(st.st_mode)) {
        uint32_t crc = 0;
        if (!PosixCksumFile(path, crc, bytes)) {
            error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        checksum = std::to_string(crc);
        // An empty file gets offset 0. For example, a CRC of 1000 on a 300-byte file gives offset
        // 100 and position 400.
        offset = bytes > 0 ? static_cast<int64_t>(crc % bytes) : 0;
    } else if (S_ISLNK(st.st_mode) && st.st_size > 0) {
        offset = st.st_size - 1;
    }
    int64_t position = static_cast<int64_t>(S_ISLNK(st.st_mode) ? st.st_size : bytes) + offset;
    int64_t sum = 0;
    int64_t size = 0;
    if (int rc = VELACksumSample(path.c_str(), &position, &sum, &size); rc != 0) {
        error = "cannot take the sample sum: " + CodeText(rc);
        return false;
    }
    // A size that differs from the one cksum counted means the file changed between the two reads.
    if (S_ISREG(st.st_mode) && static_cast<int64_t>(bytes) != size) {
        error = "changed while it was read";
        return false;
    }
    line = checksum + " " + std::to_string(size) + " " + name + " " +
           std::to_string(size + position) + " " + std::to_string(sum) + "\n";
    return true;
}

}  // namespace vela::patchtool
