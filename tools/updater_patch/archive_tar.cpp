#include <cstdio>
#include <cstring>
#include <string_view>

#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_proc.h"

namespace vela::patchtool {

namespace {

constexpr char kXz[] = "/usr/bin/xz";
constexpr size_t kHeader = 512;

// An octal field of a tar header: digits, ended by a zero byte or blanks.
bool OctalField(const unsigned char *field, size_t length, uint64_t &value) {
    value = 0;
    size_t i = 0;
    while (i < length && field[i] == ' ') {
        ++i;
    }
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + (field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0') {
            return false;
        }
    }
    return digits;
}

}  // namespace

bool IsTarHeader(const unsigned char *header, std::string &error) {
    bool zeros = true;
    for (size_t i = 0; i < kHeader && zeros; ++i) {
        zeros = header[i] == 0;
    }
    if (zeros) {
        error = "an empty tar (it starts with the end-of-archive block)";
        return false;
    }
    uint64_t recorded = 0;
    if (!OctalField(header + 148, 8, recorded)) {
        error = "not a tar (no header checksum where a tar's first header has it)";
        return false;
    }
    // The checksum counts its own field as blanks.
    uint64_t sum = 0;
    for (size_t i = 0; i < kHeader; ++i) {
        sum += (i >= 148 && i < 156) ? ' ' : header[i];
    }
    if (sum != recorded) {
        error = "not a tar (the first header's checksum does not match)";
        return false;
    }
    if (std::memcmp(header + 257, "ustar", 5) != 0) {
        error = "not a tar (no \"ustar\" mark in the first header)";
        return false;
    }
    if (header[0] == 0) {
        error = "not a tar (the first member has no name)";
        return false;
    }
    return true;
}

bool XzHoldsTar(const std::string &path, std::string &error) {
    // Only the start is decoded: xz ends on the closed pipe once the header is read.
    FILE *pipe = VLIBCProcPopen(kXz, "r", "-cd", "--", path.c_str(), nullptr);
    if (!pipe) {
        error = std::string("cannot run ") + kXz;
        return false;
    }
    unsigned char header[kHeader] = {};
    const size_t got = std::fread(header, 1, sizeof header, pipe);
    const int status = VLIBCProcPclose(pipe);
    if (got < kHeader) {
        if (status != 0) {
            error = "xz cannot decode it (\"xz -cd\" fails, status " + std::to_string(status) + ")";
        } else {
            error = "not a tar: it decodes to " + std::to_string(got) +
                    " bytes, less than one tar header";
        }
        return false;
    }
    return IsTarHeader(header, error);
}

}  // namespace vela::patchtool
