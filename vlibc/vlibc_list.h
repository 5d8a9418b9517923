// The string list: header, item pointers and copied strings in one malloc'd block.
#pragma once

#include <memory>

// Layout: this header, then `items` growing upwards, free space, then the strings
// growing downwards from the end of the block. The block's last byte is always 0 and
// serves as the shared empty string for gap items.
struct VLIBCStrList {
    int capacity;  // bytes in the whole block
    int count;     // number of items
    int free;      // bytes between the end of the item array and `top`
    int order;     // always 0: items stay where they are put
    char *top;     // lowest byte of the string area in use
    char *empty;   // the block's last byte
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
    char *items[];
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
};

VLIBCStrList *VLIBCListAlloc(int size);
void VLIBCListFree(VLIBCStrList *list);
void VLIBCListReset(VLIBCStrList *list);
const char *VLIBCListGet(const VLIBCStrList *list, int index);
int VLIBCListFind(const VLIBCStrList *list, const char *text);
int VLIBCListInsert(VLIBCStrList **list, int index, const char *text);
int VLIBCListAppend(VLIBCStrList **list, const char *text);
char *VLIBCListRemove(VLIBCStrList *list, int index);
int VLIBCListDump2Str(const VLIBCStrList *list, const char *separator, char *buf, int size);
VLIBCStrList *VLIBCListExpand(VLIBCStrList *list);

namespace vlibc {
struct ListDeleter {
    void operator()(VLIBCStrList *list) const { VLIBCListFree(list); }
};
// Owner for a list; pass `&raw` to the insert routines through ListHolder below.
using UniqueList = std::unique_ptr<VLIBCStrList, ListDeleter>;

// Keeps a list pointer that the insert routines may move, and frees it at scope end.
class ListHolder {
public:
    explicit ListHolder(int size = 512) : list_(VLIBCListAlloc(size)) {}
    ListHolder(const ListHolder &) = delete;
    ListHolder &operator=(const ListHolder &) = delete;
    ~ListHolder() { VLIBCListFree(list_); }
    VLIBCStrList *get() const { return list_; }
    VLIBCStrList **addr() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }

private:
    VLIBCStrList *list_;
};
}  // namespace vlibc
