/*
 * Asks the partition tool for one partition of a disk and parses the first line of its report into
 * the sector count, start and type.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "disk/disk.h"
#include "vlibc/vlibc_proc.h"

namespace {

struct PcloseStream {
    // The child's status is of no interest: the report line decides.
    void operator()(FILE *stream) const { VLIBCProcPclose(stream); }
};
using ToolStream = std::unique_ptr<FILE, PcloseStream>;

}  // namespace

int64_t VELADiskPartitionInfoGet(int partNo, const char *disk, uint64_t *start, uint64_t *type) {
    if (partNo < 1 || !disk || !start || !type) {
        return -1;
    }
    std::string_view name(disk);
    // "sda" and "/dev/sda" give the same device argument: partition 2 of either runs the tool with
    // "-N2" and "/dev/sda".
    if (name.starts_with("/dev/")) {
        name.remove_prefix(5);
    }
    const std::string part_arg = "-N" + std::to_string(partNo);
    const std::string dev_arg = "/dev/" + std::string(name);
    ToolStream tool(VLIBCProcPopen(VELA_SFDISK_PATH, "r", "-l", "-uS", part_arg.c_str(),
                                   dev_arg.c_str(), static_cast<const char *>(nullptr)));
    if (!tool) {
        return -1;
    }
    char line[256] = {};
    // Only the first report line, at most 255 characters, is parsed; the tool's stream is closed
    // through PcloseStream on every return.
    if (!VLIBCProcFgets(line, sizeof line, tool.get())) {
        return -1;
    }
    return VELADiskPartitionLineParse(line, start, type);
}
