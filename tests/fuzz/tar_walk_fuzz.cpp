// The tar walk of updater-patch check: any decoded archive, fed in pieces of any size, gets
// the same verdict and the same reason as when fed at once, and a verdict always has a reason.
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "tests/fuzz/support/fuzz_check.h"
#include "tools/updater_patch/patchtool.h"

using vela::patchtool::TarWalk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::vector<uint8_t> pieces =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 16));
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

    TarWalk whole;
    const bool fed = whole.Feed(stream.data(), stream.size());
    const bool verdict = fed && whole.Finish();
    FUZZ_CHECK(verdict == whole.error().empty());
    FUZZ_CHECK(!verdict || whole.members() > 0);
    FUZZ_CHECK(!whole.cut() || !verdict);

    TarWalk split;
    size_t at = 0;
    bool going = true;
    for (size_t i = 0; going && at < stream.size(); ++i) {
        // Pieces of 1 to 1024 bytes as the input says, then the rest at once.
        const size_t length = i < pieces.size() ? 1 + pieces[i] * 4u : stream.size() - at;
        const size_t take = std::min(length, stream.size() - at);
        going = split.Feed(stream.data() + at, take);
        at += take;
    }
    FUZZ_CHECK(going == fed);
    FUZZ_CHECK((going && split.Finish()) == verdict);
    FUZZ_CHECK(split.error() == whole.error());
    FUZZ_CHECK(split.cut() == whole.cut());
    FUZZ_CHECK(split.members() == whole.members());
    return 0;
}
