// The mount-table reader and the two queries built on it, fed a table file: simple tables
// read back field by field; the mount point listing keeps exactly the lines that pass its
// filter (no union mounts, the prefix, "rw"/"ro" options); filesystem records belong to the
// paths asked for and carry a device of one of their lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "tests/fuzz/support/fuzz_check.h"
#include "tests/fuzz/support/fuzz_sandbox.h"
#include "vlibc/vlibc_list.h"
#include "volume/mount_table.h"
#include "volume/volume.h"

namespace {

constexpr char kTable[] = "/table/mounts";

struct Entry {
    std::string fsname, dir, type, opts;
};

std::vector<Entry> ReadAll() {
    std::vector<Entry> entries;
    volume::MountTable table(kTable);
    FUZZ_CHECK(table);
    while (const mntent *e = table.Next()) {
        FUZZ_CHECK(e->mnt_fsname && e->mnt_dir && e->mnt_type && e->mnt_opts);
        entries.push_back({e->mnt_fsname, e->mnt_dir, e->mnt_type, e->mnt_opts});
    }
    return entries;
}

// A table of plain lines (printable, no escapes or comments, four to six fields, short)
// reads back as its whitespace-separated fields.
bool SimpleModel(const std::string &text, std::vector<Entry> &model) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 1000) {
            return false;
        }
        for (unsigned char c : line) {
            if (c < 0x20 || c > 0x7e || c == '\\' || c == '#') {
                return false;
            }
        }
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) {
            fields.push_back(w);
        }
        if (fields.empty()) {
            continue;
        }
        if (fields.size() < 4 || fields.size() > 6) {
            return false;
        }
        model.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return true;
}

bool Passes(const Entry &e, const std::string *prefix, uint32_t flags) {
    if (e.type == "aufs" || (prefix && e.dir.compare(0, prefix->size(), *prefix) != 0)) {
        return false;
    }
    return flags == 0 || ((flags & FS_PATH_ENUM_RO) && e.opts.compare(0, 2, "ro") == 0) ||
           ((flags & FS_PATH_ENUM_RW) && e.opts.compare(0, 2, "rw") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Mount points that exist, so that statfs answers for some lines.
    fuzzsupport::EnterSandbox({{"table", "volume1", "volumeUSB1/usbshare", "tmp/bootmnt"}, false});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool usePrefix = in.ConsumeBool();
    const std::string prefix(in.ConsumeRandomLengthString(12).c_str());
    const uint32_t flags = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const std::string text = in.ConsumeRemainingBytesAsString();
    fuzzsupport::WriteFileOrDie(kTable, text);

    const std::vector<Entry> entries = ReadAll();
    std::vector<Entry> model;
    if (SimpleModel(text, model)) {
        FUZZ_CHECK(entries.size() == model.size());
        for (size_t i = 0; i < model.size(); ++i) {
            FUZZ_CHECK(entries[i].fsname == model[i].fsname && entries[i].dir == model[i].dir &&
                       entries[i].type == model[i].type && entries[i].opts == model[i].opts);
        }
    }

    // The listing, into a list that already holds one item.
    vlibc::ListHolder list;
    FUZZ_CHECK(VLIBCListAppend(list.addr(), "kept") == 0);
    const FSPathEnumFilter filter{usePrefix ? prefix.c_str() : nullptr, flags};
    {
        volume::MountTable table(kTable);
        FUZZ_CHECK(volume::FSPathEnumFrom(table, &filter, list.addr()) == 0);
    }
    std::vector<std::string> want{"kept"};
    for (const Entry &e : entries) {
        if (Passes(e, usePrefix ? &prefix : nullptr, flags)) {
            want.push_back(e.dir);
        }
    }
    FUZZ_CHECK(static_cast<size_t>(list.get()->count) == want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        FUZZ_CHECK(want[i] == VLIBCListGet(list.get(), static_cast<int>(i)));
    }

    // Records for a few mount points, some present in the sandbox, some not.
    vlibc::ListHolder paths;
    for (const char *p : {"/", "/volume1", "/volumeUSB1/usbshare", "/tmp/bootmnt", "/none"}) {
        FUZZ_CHECK(VLIBCListAppend(paths.addr(), p) >= 0);
    }
    if (!entries.empty()) {
        FUZZ_CHECK(VLIBCListAppend(paths.addr(), entries.front().dir.c_str()) >= 0);
    }
    FS_INFO **records = nullptr;
    int made = 0;
    {
        volume::MountTable table(kTable);
        made = volume::FSInfoGetAllFrom(table, paths.get(), &records);
    }
    FUZZ_CHECK(made >= 0 && records != nullptr);
    FUZZ_CHECK(static_cast<size_t>(made) <= entries.size());
    for (int i = 0; i < paths.get()->count; ++i) {
        FS_INFO *info = records[i];
        if (!info) {
            continue;
        }
        const std::string path = VLIBCListGet(paths.get(), i);
        FUZZ_CHECK(path.substr(0, sizeof info->path - 1) == info->path);
        bool known = false;
        for (const Entry &e : entries) {
            known = known ||
                    (e.dir == path && e.fsname.substr(0, sizeof info->device - 1) == info->device);
        }
        FUZZ_CHECK(known);
        FUZZ_CHECK(info->access == FS_ACCESS_RO || info->access == FS_ACCESS_RW);
        FSInfoFree(info);
    }
    std::free(records);
    return 0;
}
