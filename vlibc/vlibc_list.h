// The string list: header, item pointers and copied strings in one malloc'd block.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

// Layout: this header, then `items` growing upwards, free space, then the strings
// growing downwards from the end of the block. The block's last byte is always 0 and
// serves as the shared empty string for gap items (the first string stored ends on it).
// The whole block is released with one free(); items need no freeing of their own.
struct VLIBCStrList {
    int capacity;  // bytes in the whole block
    int count;     // number of items
    // Bytes between the end of the item array and `top`: capacity, less the header, less
    // one pointer per item, less every string stored since creation or the last growth
    // (removed items give back their pointer slot only).
    int free;
    int order;    // always 0: items stay where they are put
    char *top;    // lowest byte of the string area in use; the block's end when empty
    char *empty;  // the block's last byte
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
    char *items[];
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
};

// Bytes before the item array; part of every block's `free` accounting.
inline constexpr int kVLIBCListHeaderSize = static_cast<int>(offsetof(VLIBCStrList, items));
// No block is smaller than this.
inline constexpr int kVLIBCListMinSize = 512;

// New empty list of max(size, 512) bytes; null (0x0200) when memory is short.
VLIBCStrList *VLIBCListAlloc(int size);
void VLIBCListFree(VLIBCStrList *list);
// Empties the list and forgets every stored string; the block is kept.
void VLIBCListReset(VLIBCStrList *list);
const char *VLIBCListGet(const VLIBCStrList *list, int index);
// Index of the first item equal to `text`; gap items never match. -1 when none does.
int VLIBCListFind(const VLIBCStrList *list, const char *text);
// Stores a copy of `text` at `index` (past the end: the positions between are filled
// with gap items) and returns the index, or -1. May move the list to a larger block and
// store the new address through `list`; earlier item pointers are then invalid.
int VLIBCListInsert(VLIBCStrList **list, int index, const char *text);
int VLIBCListAppend(VLIBCStrList **list, const char *text);
// The removed item's string, still inside the block, or null.
char *VLIBCListRemove(VLIBCStrList *list, int index);
// Joins the items with `separator` into `buf`; the length, or -1 when it does not fit.
int VLIBCListDump2Str(const VLIBCStrList *list, const char *separator, char *buf, int size);
// A compacted copy with twice the capacity; the old block is freed. Null (old list
// untouched) when memory is short.
VLIBCStrList *VLIBCListExpand(VLIBCStrList *list);

namespace vlibc {
struct ListDeleter {
    void operator()(VLIBCStrList *list) const { VLIBCListFree(list); }
};
// Owner for a list that is only read; the insert routines need ListHolder below.
using UniqueList = std::unique_ptr<VLIBCStrList, ListDeleter>;

// Keeps a list pointer that the insert routines may move, and frees it at scope end.
class ListHolder {
  public:
    explicit ListHolder(int size = kVLIBCListMinSize) : list_(VLIBCListAlloc(size)) {}
    ListHolder(const ListHolder &) = delete;
    ListHolder &operator=(const ListHolder &) = delete;
    ~ListHolder() { VLIBCListFree(list_); }
    VLIBCStrList *get() const { return list_; }
    VLIBCStrList **addr() { return &list_; }
    // Hands the list to the caller (for routines that return a filled list).
    VLIBCStrList *release() { return std::exchange(list_, nullptr); }
    explicit operator bool() const { return list_ != nullptr; }

  private:
    VLIBCStrList *list_;
};
}  // namespace vlibc
