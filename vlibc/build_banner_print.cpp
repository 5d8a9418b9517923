#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "vlibc/vlibc_conf.h"

namespace {

// The banner texts are kept out of the binary's plain strings: each character sits in a
// 32-bit cell shifted left by a per-text amount, and is shifted back when printed.
template <unsigned Shift, size_t N>
consteval std::array<std::uint32_t, N - 1> Scramble(const char (&text)[N]) {
    std::array<std::uint32_t, N - 1> cells{};
    for (size_t i = 0; i + 1 < N; ++i) {
        cells[i] = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << Shift;
    }
    return cells;
}

constexpr unsigned kHeadShift = 7;
constexpr unsigned kTailShift = 13;
constexpr auto kHead = Scramble<kHeadShift>("updater build year ");
constexpr auto kTail = Scramble<kTailShift>(", appliance system-upgrade installer");
static_assert(kHead.size() == 19 && kTail.size() == 36);

void PrintScrambled(std::span<const std::uint32_t> cells, unsigned shift) {
    for (const std::uint32_t cell : cells) {
        std::putchar(static_cast<int>(cell >> shift));
    }
}

}  // namespace

void VLIBCBuildBannerPrint() {
    // "Mmm dd yyyy": the year is what follows the last blank.
    std::array<char, 17> date{};
    std::snprintf(date.data(), date.size(), "%s", __DATE__);
    const char *blank = std::strrchr(date.data(), ' ');
    if (!blank) {
        return;
    }
    PrintScrambled(kHead, kHeadShift);
    std::fputs(blank + 1, stdout);
    PrintScrambled(kTail, kTailShift);
    std::putchar('\n');
}
