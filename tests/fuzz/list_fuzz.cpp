// String lists driven by a sequence of operations, checked after each one against a plain
// vector: items, gap items, search, removal, joining and the free-space bookkeeping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "tests/fuzz/support/fuzz_check.h"
#include "vlibc/vlibc_list.h"

namespace {

struct Item {
    std::string text;
    bool gap;
};

// Room a list block must account for: header, one pointer per item, and at least the
// strings of the items still listed (removed ones may still hold their bytes).
void CheckList(const VLIBCStrList *list, const std::vector<Item> &model) {
    FUZZ_CHECK(list->count == static_cast<int>(model.size()));
    FUZZ_CHECK(list->free >= 0);
    size_t strings = 0;
    for (size_t i = 0; i < model.size(); ++i) {
        const char *got = VLIBCListGet(list, static_cast<int>(i));
        FUZZ_CHECK(got != nullptr);
        FUZZ_CHECK(model[i].text == got);
        // An empty item may be the block's shared empty byte, which a new block counts free.
        if (!model[i].gap && !model[i].text.empty()) {
            strings += model[i].text.size() + 1;
        }
    }
    const size_t used =
        static_cast<size_t>(kVLIBCListHeaderSize) + model.size() * sizeof(char *) + strings;
    FUZZ_CHECK(used + static_cast<size_t>(list->free) <= static_cast<size_t>(list->capacity));
    FUZZ_CHECK(VLIBCListGet(list, -1) == nullptr);
    FUZZ_CHECK(VLIBCListGet(list, list->count) == nullptr);
}

// The routines take C strings: a text ends at its first zero byte.
std::string Text(FuzzedDataProvider &in, size_t max) {
    const std::string raw = in.ConsumeRandomLengthString(max);
    return std::string(raw.c_str());
}

std::string Join(const std::vector<Item> &model, const std::string &sep) {
    std::string out;
    for (size_t i = 0; i < model.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += model[i].text;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    vlibc::ListHolder list(in.ConsumeIntegralInRange<int>(0, 2048));
    FUZZ_CHECK(list);
    std::vector<Item> model;
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: {  // insert anywhere, also past the end
                const int index =
                    in.ConsumeIntegralInRange<int>(-1, static_cast<int>(model.size()) + 4);
                const std::string text = Text(in, 300);
                const int got = VLIBCListInsert(list.addr(), index, text.c_str());
                if (index < 0) {
                    FUZZ_CHECK(got == -1);
                    break;
                }
                FUZZ_CHECK(got == index);
                if (static_cast<size_t>(index) < model.size()) {
                    model.insert(model.begin() + index, Item{text, false});
                } else {
                    model.resize(static_cast<size_t>(index), Item{"", true});
                    model.push_back(Item{text, false});
                }
                break;
            }
            case 1: {
                const std::string text = Text(in, 300);
                FUZZ_CHECK(VLIBCListAppend(list.addr(), text.c_str()) ==
                           static_cast<int>(model.size()));
                model.push_back(Item{text, false});
                break;
            }
            case 2: {
                const int index =
                    in.ConsumeIntegralInRange<int>(-1, static_cast<int>(model.size()));
                const char *got = VLIBCListRemove(list.get(), index);
                if (index < 0 || static_cast<size_t>(index) >= model.size()) {
                    FUZZ_CHECK(got == nullptr);
                } else {
                    FUZZ_CHECK(got != nullptr && model[static_cast<size_t>(index)].text == got);
                    model.erase(model.begin() + index);
                }
                break;
            }
            case 3: {  // the first real item with that text; gap items never match
                const std::string text = Text(in, 300);
                int want = -1;
                for (size_t i = 0; i < model.size(); ++i) {
                    if (!model[i].gap && model[i].text == text) {
                        want = static_cast<int>(i);
                        break;
                    }
                }
                const int got = VLIBCListFind(list.get(), text.c_str());
                // An empty item may share the block's empty string, like a gap item, and
                // then is passed over.
                if (text.empty()) {
                    FUZZ_CHECK(got == -1 ||
                               (got >= want && want >= 0 && !model[static_cast<size_t>(got)].gap &&
                                model[static_cast<size_t>(got)].text.empty()));
                } else {
                    FUZZ_CHECK(got == want);
                }
                break;
            }
            case 4: {  // joined text; the buffer must hold it and its zero
                const std::string sep = Text(in, 4);
                const std::string want = Join(model, sep);
                std::vector<char> buf(want.size() + 1, 'x');
                FUZZ_CHECK(VLIBCListDump2Str(list.get(), sep.c_str(), buf.data(),
                                             static_cast<int>(buf.size())) ==
                           static_cast<int>(want.size()));
                FUZZ_CHECK(std::string(buf.data()) == want);
                // One byte less leaves no room for the zero.
                FUZZ_CHECK(VLIBCListDump2Str(list.get(), sep.c_str(), buf.data(),
                                             static_cast<int>(want.size())) == -1);
                break;
            }
            case 5: {  // growth by hand, within reason
                if (list.get()->capacity > (1 << 20)) {
                    break;
                }
                VLIBCStrList *grown = VLIBCListExpand(list.get());
                FUZZ_CHECK(grown != nullptr);
                FUZZ_CHECK(grown->capacity >= 2 * kVLIBCListMinSize);
                list.release();  // freed by the expansion
                *list.addr() = grown;
                break;
            }
            default:
                VLIBCListReset(list.get());
                model.clear();
                break;
        }
        CheckList(list.get(), model);
    }
    return 0;
}
