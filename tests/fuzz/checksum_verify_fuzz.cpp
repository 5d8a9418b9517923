// The checksum manifest verifier on any manifest text, over a directory of known files (two
// regular files, an empty one, a link and a FIFO). Its answer is always one of its codes, and
// a manifest it accepts lists, up to a trailer, only well-formed entries of existing files
// with their true sizes and, for the known files, their true checksums.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "tests/fuzz/support/fuzz_check.h"
#include "tests/fuzz/support/fuzz_sandbox.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_proc.h"

namespace {

constexpr char kDir[] = "/m";
constexpr size_t kLimits[5] = {15, 15, 255, 15, 15};

struct Known {
    std::string checksum;
    std::string size;
};
// By inode: the listed name may reach a file by another path.
std::map<ino_t, Known> g_known;
std::string g_goodManifest;

std::string CksumLine(const std::string &path) {
    FILE *pipe = VLIBCProcPopen(VELA_CKSUM_COMMAND, "r", "-o", "3", path.c_str(), nullptr);
    FUZZ_CHECK(pipe != nullptr);
    char buf[512] = {};
    FUZZ_CHECK(VLIBCProcFgets(buf, sizeof buf, pipe) != nullptr);
    FUZZ_CHECK(VLIBCProcPclose(pipe) == 0);
    return buf;
}

// A regular file with its manifest line (sample at offset 0).
void AddRegular(const std::string &name, const std::string &content) {
    const std::string path = std::string(kDir) + "/" + name;
    fuzzsupport::WriteFileOrDie(path, content);
    std::istringstream words(CksumLine(path));
    Known k;
    words >> k.checksum >> k.size;
    struct stat st {};
    FUZZ_CHECK(::lstat(path.c_str(), &st) == 0);
    g_known[st.st_ino] = k;
    int64_t position = st.st_size;
    int64_t sum = 0;
    int64_t size = 0;
    FUZZ_CHECK(VELACksumSample(path.c_str(), &position, &sum, &size) == 0);
    g_goodManifest += k.checksum + " " + k.size + " " + name + " " +
                      std::to_string(st.st_size + position) + " " + std::to_string(sum) + "\n";
}

bool IsCode(int rc) {
    constexpr int kCodes[] = {0,
                              VLIBC_ERR_NO_ARGUMENT,
                              VLIBC_ERR_OPEN,
                              VLIBC_ERR_STAT,
                              VLIBC_ERR_OUT_OF_RANGE,
                              VLIBC_ERR_SEEK,
                              VLIBC_ERR_READ,
                              VLIBC_ERR_SYSTEM,
                              VLIBC_ERR_WRITE,
                              VLIBC_ERR_MISMATCH};
    for (int code : kCodes) {
        if (rc == code) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!field.empty()) {
                fields.push_back(field);
                field.clear();
            }
        } else {
            field += c;
        }
    }
    if (!field.empty()) {
        fields.push_back(field);
    }
    return fields;
}

// The manifest as the verifier reads it: pieces of at most 511 bytes ending at a line feed
// (which is dropped), each a C string (a zero byte ends it).
std::vector<std::string> Pieces(const std::string &text) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        while (pos + len < text.size() && len < 511) {
            if (text[pos + len++] == '\n') {
                break;
            }
        }
        std::string piece = text.substr(pos, len);
        pos += len;
        piece = piece.c_str();
        if (!piece.empty() && piece.back() == '\n') {
            piece.pop_back();
        }
        pieces.push_back(piece);
    }
    return pieces;
}

// What an accepted manifest must hold.
void CheckAccepted(const std::string &text) {
    int entries = 0;
    for (const std::string &line : Pieces(text)) {
        if (!line.empty() && line[0] == '#') {
            break;
        }
        const std::vector<std::string> f = Fields(line);
        FUZZ_CHECK(f.size() >= 5);
        for (size_t i = 0; i < 5; ++i) {
            FUZZ_CHECK(f[i].size() <= kLimits[i]);
        }
        struct stat st {};
        FUZZ_CHECK(::lstat((std::string(kDir) + "/" + f[2]).c_str(), &st) == 0);
        std::string size = "0";
        if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
            size = std::to_string(st.st_size);
        }
        FUZZ_CHECK(f[1] == size);
        if (S_ISREG(st.st_mode) && g_known.count(st.st_ino)) {
            FUZZ_CHECK(f[0] == g_known[st.st_ino].checksum);
        } else if (!S_ISREG(st.st_mode)) {
            FUZZ_CHECK(f[0] == "0");
        }
        ++entries;
    }
    FUZZ_CHECK(entries > 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::EnterSandbox({{"m", "tmp"}, true});
    std::string kernel;
    for (int i = 0; i < 3000; ++i) {
        kernel += static_cast<char>((i * 7919) % 251);
    }
    AddRegular("zImage", kernel);
    AddRegular("rd.gz", "abc");
    fuzzsupport::WriteFileOrDie(std::string(kDir) + "/empty", "");
    FUZZ_CHECK(::symlink("zImage", "/m/link") == 0);
    FUZZ_CHECK(::mkfifo("/m/fifo", 0644) == 0);
    // The known-good manifest verifies: the set-up itself is sound.
    fuzzsupport::WriteFileOrDie("/m/checksum.vela", g_goodManifest);
    FUZZ_CHECK(VELAChecksumVerify(kDir) == 0);
    if (std::getenv("FUZZ_PRINT_SEED")) {
        std::fputs(g_goodManifest.c_str(), stdout);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    fuzzsupport::WriteFileOrDie("/m/checksum.vela", text);
    const int rc = VELAChecksumVerify(kDir);
    FUZZ_CHECK(IsCode(rc));
    if (rc == 0) {
        CheckAccepted(text);
    }
    return 0;
}
