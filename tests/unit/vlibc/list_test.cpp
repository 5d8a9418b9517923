/*
 * Checks the string list kept in one block of memory: a header at the start, item slots growing up
 * after it and string bytes growing down from the end, with `free` holding what lies between.
 * ExpectConsistent recomputes that accounting after each change. The tests cover allocation,
 * insertion with gaps, doubling growth through the caller's list address, removal, reset, lookup
 * and joining into a buffer. Failing calls are checked for their return value and for the error
 * record. ClearRecord empties the record first, so a code found there can only come from the call
 * under test.
 */
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

namespace {

// Bytes taken by one item slot, 8 on a 64-bit build; every item, stored or left as a gap, costs
// this much of `free`.
constexpr int kPtr = static_cast<int>(sizeof(char *));

// The block starts at the header itself and spans `capacity` bytes, so the end is the header
// address plus capacity; string bytes lie between `top` and this end. The const_cast only lets the
// result be compared with the list's char pointers.
char *BlockEnd(const VLIBCStrList *list) {
    return const_cast<char *>(reinterpret_cast<const char *>(list)) + list->capacity;
}

// The block's bookkeeping: free space is exactly what the header, the item slots and the
// string area leave over, every item points into the string area, the last byte is 0.
void ExpectConsistent(const VLIBCStrList *list) {
    ASSERT_NE(list, nullptr);
    char *end = BlockEnd(list);
    // Strings are packed from the end downward, so their total size, zeros included, is the
    // distance from `top` to the end.
    const auto strings = static_cast<int>(end - list->top);
    // For a fresh 512-byte block count and strings are 0, so free is 512 minus the header size.
    EXPECT_EQ(list->free, list->capacity - kVLIBCListHeaderSize - list->count * kPtr - strings);
    // Every gap item points at this shared final byte, so it must stay the last byte of the block
    // and stay 0.
    EXPECT_EQ(list->empty, end - 1);
    EXPECT_EQ(*list->empty, '\0');
    // The slot array must end no later than where the strings begin; an overlap would mean a
    // string overwrote slots.
    EXPECT_LE(reinterpret_cast<const char *>(&list->items[list->count]), list->top);
    for (int i = 0; i < list->count; ++i) {
        EXPECT_GE(list->items[i], list->top) << "item " << i;
        EXPECT_LT(list->items[i], end) << "item " << i;
    }
}

// Copies each item through VLIBCListGet, so gaps come out as empty strings, and the copies stay
// valid after the list moves or is freed.
std::vector<std::string> Items(const VLIBCStrList *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) {
        out.emplace_back(VLIBCListGet(list, i));
    }
    return out;
}

// A failure must leave both its code and a source file name; the name check catches a call that
// set only the code.
void ExpectRecorded(int code) {
    EXPECT_EQ(VLIBCErrorCode(), code);
    EXPECT_STRNE(VLIBCErrorFileName(), "");
}

// Code 0 with no file marks the record as empty, so a later ExpectRecorded can only pass on what
// the call under test set.
void ClearRecord() {
    VLIBCErrorSet(0, nullptr, 0);
}

TEST(ListAlloc, RaisesSmallSizesToMinimum) {
    struct Case {
        int asked;
        int capacity;
    };
    // Anything under 512, zero and negative included, becomes 512; from 512 up the asked size is
    // kept exactly, as 513 shows.
    for (const Case c : {Case{0, 512}, Case{100, 512}, Case{-7, 512}, Case{512, 512},
                         Case{513, 513}, Case{1024, 1024}}) {
        SCOPED_TRACE(c.asked);
        vlibc::UniqueList list(VLIBCListAlloc(c.asked));
        ASSERT_TRUE(list);
        EXPECT_EQ(list->capacity, c.capacity);
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(list->order, 0);
        // An empty list has no string bytes, so top sits at the block end.
        EXPECT_EQ(list->top, BlockEnd(list.get()));
        ExpectConsistent(list.get());
    }
}

TEST(ListInsert, AppendsAndInsertsKeepingOrderAndAccounting) {
    // ListHolder owns the list and lends its address through addr() to calls that may move it to a
    // new block.
    vlibc::ListHolder list;
    ASSERT_TRUE(list);
    EXPECT_EQ(VLIBCListAppend(list.addr(), "b"), 0);
    EXPECT_EQ(VLIBCListAppend(list.addr(), "d"), 1);
    // Insert returns the index the text landed at: inserting at 0 shifts "b" and "d" up one slot,
    // and index 4 then equals the count, so "e" goes last.
    EXPECT_EQ(VLIBCListInsert(list.addr(), 0, "a"), 0);
    EXPECT_EQ(VLIBCListInsert(list.addr(), 2, "c"), 2);
    EXPECT_EQ(VLIBCListInsert(list.addr(), 4, "e"), 4);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Five one-letter strings and five slots, nothing else.
    EXPECT_EQ(list.get()->free, 512 - kVLIBCListHeaderSize - 5 * kPtr - 5 * 2);
    ExpectConsistent(list.get());
}

TEST(ListInsert, PastTheEndFillsGapsThatFindIgnores) {
    vlibc::ListHolder list;
    // Index 5 in an empty list: the five slots before it are filled as gaps and the count becomes
    // 6.
    ASSERT_EQ(VLIBCListInsert(list.addr(), 5, "x"), 5);
    VLIBCStrList *l = list.get();
    ASSERT_EQ(l->count, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(l->items[i], l->empty);
        EXPECT_STREQ(VLIBCListGet(l, i), "");
    }
    // Six slots but only "x" and its zero in the string area: a gap costs a slot and no string
    // bytes.
    EXPECT_EQ(l->free, 512 - kVLIBCListHeaderSize - 6 * kPtr - 2);
    ExpectConsistent(l);
    // Find skips gap items, so the empty string is not found at 0 to 4.
    EXPECT_EQ(VLIBCListFind(l, ""), -1);
    EXPECT_EQ(VLIBCListFind(l, "x"), 5);

    // An empty string that was really stored is found, unlike the gaps before it.
    ASSERT_EQ(VLIBCListAppend(list.addr(), ""), 6);
    EXPECT_EQ(VLIBCListFind(list.get(), ""), 6);

    // Gaps stay gaps across growth, real strings stay findable.
    VLIBCStrList *before = list.get();
    // 600 bytes cannot fit a 512-byte block, so this append must move the list to a larger one.
    std::string big(600, 'y');
    ASSERT_EQ(VLIBCListAppend(list.addr(), big.c_str()), 7);
    ASSERT_NE(list.get(), before);
    l = list.get();
    for (int i = 0; i < 5; ++i) {
        // After the move the gaps point at the new block's own final byte, not the freed one.
        EXPECT_EQ(l->items[i], l->empty);
    }
    EXPECT_EQ(VLIBCListFind(l, ""), 6);
    EXPECT_EQ(VLIBCListFind(l, "x"), 5);
    EXPECT_EQ(VLIBCListFind(l, big.c_str()), 7);
    ExpectConsistent(l);
}

TEST(ListInsert, GrowsTransparentlyMovingTheCallersList) {
    vlibc::ListHolder list;
    std::vector<std::string> expected;
    // Kept to show at the end that the list finished in another block than it started in.
    VLIBCStrList *first_block = list.get();
    int moves = 0;
    for (int i = 0; i < 200; ++i) {
        // Strings of varying length, up to six extra letters, so the string area grows unevenly.
        expected.push_back("item-" + std::to_string(i) +
                           std::string(static_cast<size_t>(i % 7), 'z'));
        VLIBCStrList *before = list.get();
        const int old_capacity = before->capacity;
        ASSERT_EQ(VLIBCListAppend(list.addr(), expected.back().c_str()), i);
        // A changed pointer means the block was replaced; each replacement exactly doubles, e.g.
        // 512 to 1024 to 2048.
        if (list.get() != before) {
            ++moves;
            EXPECT_EQ(list.get()->capacity, 2 * old_capacity);
        }
        ExpectConsistent(list.get());
    }
    EXPECT_NE(list.get(), first_block);
    // 200 strings of about 12 bytes plus an 8-byte slot each come to some 4000 bytes, more than a
    // 2048-byte block holds, so at least three doublings from 512 are expected.
    EXPECT_GE(moves, 3);
    EXPECT_EQ(Items(list.get()), expected);
}

TEST(ListInsert, GrowthDoublesAndCompactsRemovedStrings) {
    vlibc::ListHolder list;
    // 8 items of 40 bytes each (with their zero) and 8 slots: 384 of 480 free bytes.
    for (int i = 0; i < 8; ++i) {
        // 39 letters plus the zero make 40 bytes per string.
        std::string s(39, static_cast<char>('a' + i));
        ASSERT_EQ(VLIBCListAppend(list.addr(), s.c_str()), i);
    }
    // Removing gives back slots only; the strings' bytes stay taken.
    for (int i = 0; i < 6; ++i) {
        const int free_before = list.get()->free;
        // Remove takes the list itself, not its address, so it never moves the block.
        ASSERT_NE(VLIBCListRemove(list.get(), 0), nullptr);
        // Each removal gives back one slot only; the removed string's bytes stay in the string
        // area.
        EXPECT_EQ(list.get()->free, free_before + kPtr);
        ExpectConsistent(list.get());
    }
    ASSERT_EQ(list.get()->count, 2);
    // All eight strings, 320 bytes, are still there though only two items remain.
    EXPECT_EQ(BlockEnd(list.get()) - list.get()->top, 8 * 40);

    const int old_capacity = list.get()->capacity;
    VLIBCStrList *before = list.get();
    std::string big(200, 'q');
    // With 8-byte slots free is 480 - 2 * 8 - 320 = 144, too little for 201 bytes and a slot, so
    // the block doubles from 512 to 1024.
    ASSERT_EQ(VLIBCListAppend(list.addr(), big.c_str()), 2);
    ASSERT_NE(list.get(), before);
    EXPECT_EQ(list.get()->capacity, 2 * old_capacity);
    // Only the two live strings were carried over, then the new one stored.
    EXPECT_EQ(BlockEnd(list.get()) - list.get()->top, 2 * 40 + 201);
    EXPECT_EQ(Items(list.get()),
              (std::vector<std::string>{std::string(39, 'g'), std::string(39, 'h'), big}));
    ExpectConsistent(list.get());
}

TEST(ListInsert, TextFromTheSameListSurvivesGrowth) {
    vlibc::ListHolder list;
    const std::string long_text(300, 'L');
    ASSERT_EQ(VLIBCListAppend(list.addr(), long_text.c_str()), 0);
    VLIBCStrList *before = list.get();
    // Needs more room than is left, so the block holding the source text moves.
    ASSERT_EQ(VLIBCListAppend(list.addr(), VLIBCListGet(list.get(), 0)), 1);
    ASSERT_NE(list.get(), before);
    // The second copy matches the first, so the source text was read in full although its block
    // was replaced during the call.
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{long_text, long_text}));
    ExpectConsistent(list.get());
}

TEST(ListInsert, BadArgumentsLeaveTheListAlone) {
    vlibc::ListHolder list;
    ASSERT_EQ(VLIBCListAppend(list.addr(), "a"), 0);
    // A null list behind a valid address, tested apart from a null address itself.
    VLIBCStrList *null_list = nullptr;
    struct Case {
        const char *name;
        VLIBCStrList **addr;
        int index;
        const char *text;
    };
    for (const Case &c :
         {Case{"null address", nullptr, 0, "x"}, Case{"null list", &null_list, 0, "x"},
          Case{"null text", list.addr(), 0, nullptr},
          Case{"negative index", list.addr(), -1, "x"}}) {
        SCOPED_TRACE(c.name);
        ClearRecord();
        // Each bad argument returns -1 and records a bad parameter.
        EXPECT_EQ(VLIBCListInsert(c.addr, c.index, c.text), -1);
        ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
    }
    ClearRecord();
    EXPECT_EQ(VLIBCListAppend(nullptr, "x"), -1);
    ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
    // None of the rejected calls left a trace in the list.
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{"a"});
    ExpectConsistent(list.get());
}

TEST(ListInsert, IndexTooLargeForAnyBlockFailsWithoutGrowing) {
    vlibc::ListHolder list;
    ASSERT_EQ(VLIBCListAppend(list.addr(), "a"), 0);
    VLIBCStrList *before = list.get();
    // INT_MAX would overflow the count; INT_MAX / 8 needs ~2 GiB of slots, more than an
    // int-sized block can hold, so neither may start a chain of doublings.
    for (int index : {INT_MAX, INT_MAX / 8, INT_MAX / 8 - 100}) {
        SCOPED_TRACE(index);
        ClearRecord();
        EXPECT_EQ(VLIBCListInsert(list.addr(), index, "x"), -1);
        ExpectRecorded(VLIBC_ERR_NO_MEMORY);
        // The block stayed where it was and kept 512 bytes: the failure came before any growth.
        EXPECT_EQ(list.get(), before);
        EXPECT_EQ(list.get()->capacity, 512);
    }
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{"a"});
    ExpectConsistent(list.get());
}

TEST(ListExpand, BlockThatCannotDoubleFailsAndStaysUsable) {
    // 1 GiB + 1: doubling would pass INT_MAX. Only the header and last page are touched.
    vlibc::ListHolder list(INT_MAX / 2 + 1);
    // Failing to get the large block is a skip, not a test failure.
    if (!list) {
        GTEST_SKIP() << "no 1 GiB of address space";
    }
    ASSERT_EQ(VLIBCListAppend(list.addr(), "a"), 0);
    VLIBCStrList *before = list.get();
    ClearRecord();
    // Expand on a block it cannot double returns null and records no memory; the caller's block
    // stays usable.
    EXPECT_EQ(VLIBCListExpand(list.get()), nullptr);
    ExpectRecorded(VLIBC_ERR_NO_MEMORY);
    // Inserts that need more room than is free fail the same way and leave the list in
    // place: one whose gaps just exceed the free space (so growth is tried), one that no
    // block could ever hold.
    const int near = (list.get()->capacity - kVLIBCListHeaderSize - kPtr) / kPtr;
    for (int index : {near, near + 10}) {
        SCOPED_TRACE(index);
        ClearRecord();
        EXPECT_EQ(VLIBCListInsert(list.addr(), index, "x"), -1);
        ExpectRecorded(VLIBC_ERR_NO_MEMORY);
    }
    // Every failed call left the caller's pointer on the original block.
    EXPECT_EQ(list.get(), before);
    EXPECT_STREQ(VLIBCListGet(list.get(), 0), "a");
    EXPECT_EQ(list.get()->count, 1);
}

TEST(ListExpand, CopiesItemsIntoTwiceTheCapacity) {
    vlibc::ListHolder list;
    // Index 2 into an empty list leaves gaps at 0 and 1.
    ASSERT_EQ(VLIBCListInsert(list.addr(), 2, "two"), 2);
    ASSERT_EQ(VLIBCListAppend(list.addr(), "three"), 3);
    // Expand takes the list itself and returns the new block, so the caller must switch to the
    // returned pointer.
    VLIBCStrList *grown = VLIBCListExpand(list.get());
    ASSERT_NE(grown, nullptr);
    // release() gives up the holder's claim without freeing; the new block gets its own owner on
    // the next line.
    list.release();  // the old block is gone
    vlibc::UniqueList owner(grown);
    EXPECT_EQ(grown->capacity, 1024);
    EXPECT_EQ(Items(grown), (std::vector<std::string>{"", "", "two", "three"}));
    // Gaps are redirected to the new block's final byte.
    EXPECT_EQ(grown->items[0], grown->empty);
    EXPECT_EQ(grown->items[1], grown->empty);
    ExpectConsistent(grown);

    ClearRecord();
    EXPECT_EQ(VLIBCListExpand(nullptr), nullptr);
    ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
}

TEST(ListRemove, ReturnsTheItemAndShiftsTheRest) {
    vlibc::ListHolder list;
    for (const char *s : {"a", "b", "c"}) {
        ASSERT_GE(VLIBCListAppend(list.addr(), s), 0);
    }
    // The returned pointer still reads "a" because a removed string's bytes stay in the block.
    char *removed = VLIBCListRemove(list.get(), 0);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "a");
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"b", "c"}));
    removed = VLIBCListRemove(list.get(), 1);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "c");
    EXPECT_EQ(Items(list.get()), std::vector<std::string>{"b"});
    ExpectConsistent(list.get());

    // With one item left, -1 and anything from 1 up are out of range.
    for (int index : {-1, 1, 5}) {
        SCOPED_TRACE(index);
        ClearRecord();
        EXPECT_EQ(VLIBCListRemove(list.get(), index), nullptr);
        ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
    }
    ASSERT_NE(VLIBCListRemove(list.get(), 0), nullptr);
    ClearRecord();
    // An emptied list has no index 0.
    EXPECT_EQ(VLIBCListRemove(list.get(), 0), nullptr);
    ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCListRemove(nullptr, 0), nullptr);
    ExpectConsistent(list.get());
}

TEST(ListGetFind, BoundsAndMatching) {
    vlibc::ListHolder list;
    // Duplicates and a case variant let Find show that it returns the first exact, case-sensitive
    // match.
    for (const char *s : {"alpha", "Beta", "beta", "alpha"}) {
        ASSERT_GE(VLIBCListAppend(list.addr(), s), 0);
    }
    EXPECT_STREQ(VLIBCListGet(list.get(), 3), "alpha");
    for (int index : {-1, 4}) {
        ClearRecord();
        EXPECT_EQ(VLIBCListGet(list.get(), index), nullptr);
        ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
    }
    ClearRecord();
    EXPECT_EQ(VLIBCListGet(nullptr, 0), nullptr);
    ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);

    EXPECT_EQ(VLIBCListFind(list.get(), "alpha"), 0);
    EXPECT_EQ(VLIBCListFind(list.get(), "beta"), 2);
    EXPECT_EQ(VLIBCListFind(list.get(), "BETA"), -1);
    // A prefix is not a match.
    EXPECT_EQ(VLIBCListFind(list.get(), "alph"), -1);
    // "Not found" is not a failure: the record keeps what it held.
    VLIBCErrorSet(VLIBC_ERR_READ, "sentinel.cpp", 7);
    EXPECT_EQ(VLIBCListFind(list.get(), "gamma"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_READ);
    // A null list or null text, unlike a miss, is a failure and is recorded.
    EXPECT_EQ(VLIBCListFind(nullptr, "alpha"), -1);
    ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
    ClearRecord();
    EXPECT_EQ(VLIBCListFind(list.get(), nullptr), -1);
    ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
}

TEST(ListReset, EmptiesButKeepsTheBlock) {
    vlibc::ListHolder list;
    // 100 copies of an 18-byte string plus their slots outgrow 512 bytes, so the block has moved
    // before the reset.
    for (int i = 0; i < 100; ++i) {
        ASSERT_GE(VLIBCListAppend(list.addr(), "some text to fill"), 0);
    }
    VLIBCStrList *block = list.get();
    const int capacity = block->capacity;
    ASSERT_GT(capacity, 512);
    // Reset works on the block in place and returns nothing, so the holder's pointer stays valid.
    VLIBCListReset(block);
    EXPECT_EQ(block->count, 0);
    EXPECT_EQ(block->capacity, capacity);
    EXPECT_EQ(block->top, BlockEnd(block));
    ExpectConsistent(block);
    ASSERT_EQ(VLIBCListAppend(list.addr(), "fresh"), 0);
    // The new item fits the kept capacity, so no move happens.
    EXPECT_EQ(list.get(), block);
    EXPECT_EQ(Items(block), std::vector<std::string>{"fresh"});
    // A null list must simply return.
    VLIBCListReset(nullptr);
}

// size is the buffer size passed, result the return value (length written without the zero, or
// -1), text what the buffer then holds as a C string, code the error code afterwards.
struct DumpCase {
    const char *name;
    std::vector<std::string> items;  // "\x01" stands for a gap item
    const char *separator;
    int size;
    int result;
    std::string text;
    int code;
};

class ListDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(ListDump, JoinsWithinTheBuffer) {
    const DumpCase &c = GetParam();
    vlibc::ListHolder list;
    for (size_t i = 0; i < c.items.size(); ++i) {
        // Gap entries are not inserted; inserting a later item at its index creates them, so a gap
        // must be followed by a real item.
        if (c.items[i] != "\x01") {
            ASSERT_EQ(VLIBCListInsert(list.addr(), static_cast<int>(i), c.items[i].c_str()),
                      static_cast<int>(i));
        }
    }
    ASSERT_EQ(list.get()->count, static_cast<int>(c.items.size()));
    // Eight guard bytes of '#' past `size`, so a write beyond the limit shows.
    std::vector<char> buf(static_cast<size_t>(c.size) + 8, '#');
    ClearRecord();
    EXPECT_EQ(VLIBCListDump2Str(list.get(), c.separator, buf.data(), c.size), c.result);
    // Read up to the first zero, so even a failing call must leave a terminated string.
    EXPECT_EQ(std::string(buf.data()), c.text);
    // Nothing beyond the buffer's size is touched.
    EXPECT_EQ(buf[static_cast<size_t>(c.size)], '#');
    EXPECT_EQ(VLIBCErrorCode(), c.code);
}

// "a,b" is 3 characters plus the zero, 4 bytes; with 3 the call fails yet leaves "a", the items
// that fit whole; a first item longer than the room leaves an empty string; success returns the
// length without the zero and records nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListDump,
    ::testing::Values(
        DumpCase{"fits_exactly", {"a", "b"}, ",", 4, 3, "a,b", 0},
        DumpCase{"no_room_for_zero", {"a", "b"}, ",", 3, -1, "a", VLIBC_ERR_OUTPUT_TOO_LONG},
        DumpCase{"first_item_too_long", {"abc"}, ",", 3, -1, "", VLIBC_ERR_OUTPUT_TOO_LONG},
        DumpCase{"empty_list", {}, ",", 1, 0, "", 0},
        DumpCase{"empty_separator", {"a", "b", "c"}, "", 4, 3, "abc", 0},
        DumpCase{"long_separator", {"x", "y", "z"}, " | ", 64, 9, "x | y | z", 0},
        DumpCase{"gaps_are_empty_items", {"\x01", "\x01", "x"}, ",", 8, 3, ",,x", 0}),
    [](const ::testing::TestParamInfo<DumpCase> &param_info) {
        return std::string(param_info.param.name);
    });

TEST(ListDumpArgs, BadArgumentsFail) {
    vlibc::ListHolder list;
    char buf[8];
    struct Case {
        const char *name;
        const VLIBCStrList *list;
        const char *separator;
        char *buf;
        int size;
    };
    for (const Case &c : {Case{"null list", nullptr, ",", buf, 8},
                          Case{"null separator", list.get(), nullptr, buf, 8},
                          Case{"null buffer", list.get(), ",", nullptr, 8},
                          Case{"zero size", list.get(), ",", buf, 0},
                          Case{"negative size", list.get(), ",", buf, -1}}) {
        SCOPED_TRACE(c.name);
        ClearRecord();
        // The buffer needs at least one byte for the terminating zero, so size 0 or below is
        // refused like any null argument.
        EXPECT_EQ(VLIBCListDump2Str(c.list, c.separator, c.buf, c.size), -1);
        ExpectRecorded(VLIBC_ERR_BAD_PARAMETER);
    }
}

}  // namespace
