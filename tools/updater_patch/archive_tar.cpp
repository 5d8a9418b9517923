/*
 * Checks that an xz file decodes to a complete tar, without unpacking it. XzHoldsTar streams the
 * output of xz -cd through a TarWalk. The walk's Feed collects each 512-byte header, checks it,
 * and then skips the member's data rounded up to whole 512-byte blocks, moving between header,
 * data, end and failed states. Finish then judges the point where the stream stopped. The first
 * header must pass IsTarHeader; later headers need only a matching checksum, and an all-zero
 * header ends the walk. Each failure carries a message and a cut flag, which tells truncation or
 * damage apart from input that is not a tar at all.
 */
#include <algorithm>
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
    // Leading blanks, then octal digits, then only blanks or zero bytes to the end of the field. "
    // 755 \0" gives 493, while "12a" or a field of only blanks fails.
    value = 0;
    size_t i = 0;
    while (i < length && field[i] == ' ') {
        ++i;
    }
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        // The check comes before multiplying, so value * 8 + 7 stays within 64 bits.
        if (value > (UINT64_MAX >> 3)) {
            return false;
        }
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0') {
            return false;
        }
    }
    return digits;
}

// The size field: octal, or GNU tar's base-256 form (high bit of the first byte set) for
// members of 8 GiB and more.
bool SizeField(const unsigned char *field, uint64_t &value) {
    if ((field[0] & 0x80) == 0) {
        return OctalField(field, 12, value);
    }
    // Only a first byte of exactly 0x80 is accepted; the other eleven bytes then hold the value,
    // most significant byte first.
    if (field[0] != 0x80) {
        return false;  // negative, or beyond 64 bits
    }
    value = 0;
    for (size_t i = 1; i < 12; ++i) {
        // Eleven bytes could hold 88 bits; the check fails before a shift would push a set bit out
        // of value.
        if (value > (UINT64_MAX >> 8)) {
            return false;
        }
        value = (value << 8) | field[i];
    }
    return true;
}

bool ChecksumMatches(const unsigned char *header, bool &readable) {
    uint64_t recorded = 0;
    // readable is false when the field is not octal; callers use it to choose their message.
    readable = OctalField(header + 148, 8, recorded);
    // The checksum counts its own field as blanks.
    uint64_t sum = 0;
    for (size_t i = 0; i < kHeader; ++i) {
        // The sum of 512 bytes of at most 255 each cannot overflow.
        sum += (i >= 148 && i < 156) ? ' ' : header[i];
    }
    return readable && sum == recorded;
}

// The member's name: the ustar prefix, a slash and the name field.
std::string MemberName(const unsigned char *header) {
    const auto field = [header](size_t at, size_t length) {
        const char *start = reinterpret_cast<const char *>(header + at);
        // strnlen stops at the first zero byte or at the field length, so a full field without a
        // terminator is still taken whole.
        return std::string(start, strnlen(start, length));
    };
    std::string name = field(0, 100);
    // The prefix is joined only for ustar headers whose prefix field is not empty.
    if (std::memcmp(header + 257, "ustar", 5) == 0 && header[345] != 0) {
        name = field(345, 155) + "/" + name;
    }
    return name;
}

}  // namespace

bool IsTarHeader(const unsigned char *header, std::string &error) {
    bool zeros = true;
    // The loop stops at the first non-zero byte.
    for (size_t i = 0; i < kHeader && zeros; ++i) {
        zeros = header[i] == 0;
    }
    if (zeros) {
        error = "an empty tar (it starts with the end-of-archive block)";
        return false;
    }
    bool readable = false;
    // The checks run in the order all-zero, checksum, ustar mark, name, so the error reports the
    // first of them that fails.
    if (!ChecksumMatches(header, readable)) {
        error = readable ? "not a tar (the first header's checksum does not match)"
                         : "not a tar (no header checksum where a tar's first header has it)";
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

// Every failure passes through here. It sets the failed state, after which Feed and Finish return
// false, and records the message and the cut flag for error() and cut().
bool TarWalk::Fail(std::string error, bool cut) {
    state_ = State::kFailed;
    error_ = std::move(error);
    cut_ = cut;
    return false;
}

// One whole header is in header_.
bool TarWalk::Header() {
    // offset_ already counts this header, so at is where the header began: a header completed at
    // offset 1536 began at byte 1024.
    const uint64_t at = offset_ - kHeader;
    // No member counted and no name yet means this is the first header. An extension header sets
    // name_ without counting a member, so the headers after it take the other branch.
    if (members_ == 0 && name_.empty()) {
        if (!IsTarHeader(header_, error_)) {
            return Fail(error_);
        }
    } else {
        bool zeros = true;
        for (size_t i = 0; i < kHeader && zeros; ++i) {
            zeros = header_[i] == 0;
        }
        if (zeros) {
            if (members_ == 0) {
                return Fail("an empty tar (only extension headers before its end)");
            }
            // "tar -t" stops at the first zero block; what follows is the record's padding.
            state_ = State::kEnd;
            return true;
        }
        bool readable = false;
        if (!ChecksumMatches(header_, readable)) {
            return Fail("the tar is damaged: the header at byte " + std::to_string(at) +
                            " after \"" + name_ + "\" is not a valid member header (" +
                            (readable ? "its checksum does not match" : "no checksum") + ")",
                        true);
        }
    }
    name_ = MemberName(header_);
    uint64_t size = 0;
    if (!SizeField(header_ + 124, size)) {
        return Fail("the tar is damaged: member \"" + name_ + "\" has no readable size", true);
    }
    // Links, devices, directories and FIFOs carry no data, whatever their size says.
    const unsigned char type = header_[156];
    // 'x', 'g', 'L' and 'K' are extension headers: their data is skipped, but they do not count as
    // members.
    const bool data = type == '0' || type == '\0' || type == '7' || type == 'x' || type == 'g' ||
                      type == 'L' || type == 'K' || type == 'S' || type == 'M';
    if (type != 'x' && type != 'g' && type != 'L' && type != 'K') {
        ++members_;
    }
    if (data && size > 0) {
        // This guard keeps size + 511 in the rounding below from wrapping.
        if (size > UINT64_MAX - (kHeader - 1)) {
            return Fail("the tar is damaged: member \"" + name_ + "\" has an impossible size",
                        true);
        }
        // Data is padded to whole 512-byte blocks: size 1 skips 512 bytes, and size 513 skips
        // 1024.
        skip_ = (size + kHeader - 1) / kHeader * kHeader;
        state_ = State::kData;
    }
    return true;
}

// Accepts the stream in chunks of any size. A header split across chunks is assembled in header_,
// with have_ counting its bytes so far. Returns false from the first failure on.
bool TarWalk::Feed(const unsigned char *data, size_t length) {
    while (length > 0) {
        switch (state_) {
            case State::kFailed:
                return false;
            case State::kEnd:
                // After the end block the bytes are counted but not examined.
                offset_ += length;
                return true;
            case State::kData: {
                // skip_ may be larger than the chunk; the rest is consumed by later calls.
                const size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, length));
                skip_ -= take;
                offset_ += take;
                data += take;
                length -= take;
                if (skip_ == 0) {
                    state_ = State::kHeader;
                }
                break;
            }
            case State::kHeader: {
                const size_t take = std::min(kHeader - have_, length);
                std::memcpy(header_ + have_, data, take);
                have_ += take;
                offset_ += take;
                data += take;
                length -= take;
                if (have_ == kHeader) {
                    have_ = 0;
                    if (!Header()) {
                        return false;
                    }
                }
                break;
            }
        }
    }
    return state_ != State::kFailed;
}

// Meant to be called once the whole stream has been fed. Only the header state reaches the checks
// below, because the other states decide on their own.
bool TarWalk::Finish() {
    switch (state_) {
        case State::kFailed:
            return false;
        case State::kEnd:
            return true;
        case State::kData:
            return Fail("the tar is cut short: " + std::to_string(skip_) + " bytes of member \"" +
                            name_ + "\" (with its padding) are missing",
                        true);
        case State::kHeader:
            break;
    }
    // offset_ of 0 means no byte at all was fed.
    if (offset_ == 0) {
        return Fail("not a tar: it decodes to nothing");
    }
    // No header has completed yet, so have_ holds every byte fed, which is fewer than 512.
    if (members_ == 0 && name_.empty()) {
        return Fail("not a tar: it decodes to " + std::to_string(have_) +
                    " bytes, less than one tar header");
    }
    // Ending exactly on a header boundary, with no zero block, falls through to the last message
    // instead.
    if (have_ > 0) {
        return Fail("the tar is cut short inside the header after member \"" + name_ + "\"", true);
    }
    return Fail("the tar is cut short: it ends after member \"" + name_ +
                    "\" without the end-of-archive block, so members may be missing",
                true);
}

bool XzHoldsTar(const std::string &path, std::string &error, bool &cut) {
    // cut is reset first, so it is false on every return that does not copy it from the walk.
    cut = false;
    FILE *pipe = VLIBCProcPopen(kXz, "r", "-cd", "-T0", "--", path.c_str(), nullptr);
    if (!pipe) {
        error = std::string("cannot run ") + kXz;
        return false;
    }
    TarWalk walk;
    unsigned char buf[64 * 1024];
    bool going = true;
    size_t got = 0;
    // Reading stops as soon as Feed fails, so a damaged tar is not decoded to its end.
    while (going && (got = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        going = walk.Feed(buf, got);
    }
    // A walk that failed stops reading: xz then ends on the closed pipe, which says
    // nothing about the archive.
    const int status = VLIBCProcPclose(pipe);
    if (!going) {
        error = walk.error();
        cut = walk.cut();
        return false;
    }
    // Finish runs only on a stream xz decoded fully, so a cut-short verdict means the tar inside
    // the archive is itself short.
    if (status != 0) {
        error = "xz cannot decode it (\"xz -cd\" fails, status " + std::to_string(status) + ")";
        return false;
    }
    if (!walk.Finish()) {
        error = walk.error();
        cut = walk.cut();
        return false;
    }
    return true;
}

}  // namespace vela::patchtool
