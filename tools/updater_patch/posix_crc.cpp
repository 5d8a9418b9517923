/*
 * Computes the POSIX cksum checksum: a table-driven CRC-32 fed most significant bit first, then
 * the byte count fed as data, then inverted. PosixCrc keeps state across Update calls and Value
 * reads it without changing it; PosixCksumFile feeds a file through it in 64 KiB pieces.
 */
#include <array>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_raii.h"

namespace vela::patchtool {

namespace {

// The CRC-32 polynomial of POSIX cksum, processed most significant bit first.
constexpr uint32_t kPolynomial = 0x04C11DB7;

// Each entry is byte i placed in the top 8 bits after eight shift-and-xor steps; for i = 1 the bit
// reaches bit 31 after seven shifts, so table[1] is the polynomial itself.
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Feed(uint32_t crc, unsigned char byte) {
    // The top byte of the CRC xor the next data byte picks the entry that replaces the eight bits
    // shifted out.
    return (crc << 8) ^ kTable[((crc >> 24) ^ byte) & 0xFF];
}

}  // namespace

// crc_ starts at 0 with no initial inversion.
void PosixCrc::Update(const unsigned char *data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc_ = Feed(crc_, data[i]);
    }
    length_ += length;
}

uint32_t PosixCrc::Value() const {
    // The length follows the data, least significant byte first, without zero bytes.
    uint32_t crc = crc_;
    // Length 300 (0x12C) feeds 0x2C then 0x01; length 0 feeds nothing, so empty input gives
    // 0xFFFFFFFF.
    for (uint64_t n = length_; n != 0; n >>= 8) {
        crc = Feed(crc, static_cast<unsigned char>(n & 0xFF));
    }
    return ~crc;
}

bool PosixCksumFile(const std::string &path, uint32_t &crc, uint64_t &size) {
    vlibc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    PosixCrc sum;
    std::array<unsigned char, 1 << 16> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        // A read cut short by a signal is retried; any other error returns false with read's
        // errno.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        sum.Update(buf.data(), static_cast<size_t>(n));
    }
    crc = sum.Value();
    size = sum.length();
    return true;
}

}  // namespace vela::patchtool
