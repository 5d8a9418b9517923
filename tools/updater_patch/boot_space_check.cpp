#include <algorithm>
#include <cstring>
#include <iterator>

#include <sys/stat.h>

#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

namespace {

// Room the boot devices' ext2 file systems take for themselves (superblocks, group
// descriptors, bitmaps, inode tables): about 7 % of a 16 MiB partition with 1 KiB blocks,
// counted as 10 % so that the estimate errs on the safe side.
int64_t UsableKib(int64_t partition_kib) {
    return partition_kib - partition_kib / 10;
}

// KiB a file of `bytes` takes with 1 KiB blocks: its data and the blocks that map it.
int64_t FileKib(uint64_t bytes) {
    const auto data = static_cast<int64_t>((bytes + 1023) / 1024);
    return data + data / 256 + 2;
}

// What stays beside the files the update writes: the manifest, grub_cksum.vela and what the
// file system needs while it replaces a file; the updater counts the same.
constexpr int64_t kBesideKib = 256;

struct Load {
    std::string files;  // "zImage, rd.gz"
    int64_t kib = 0;
};

void Add(const std::string &dir, const std::string &name, Load &load) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;  // reported with the boot images
    }
    load.files += (load.files.empty() ? "" : ", ") + name;
    load.kib += FileKib(static_cast<uint64_t>(st.st_size));
}

std::string Verdict(const Load &load, const char *partition, const Model &model,
                    int64_t partition_kib) {
    return load.files + " take " + std::to_string(load.kib) + " KiB on the " + partition + " of " +
           model.name + ", which holds " + std::to_string(partition_kib) + " KiB (about " +
           std::to_string(UsableKib(partition_kib) - kBesideKib) +
           " KiB for them, less its file system's own and what stays beside them)";
}

}  // namespace

std::vector<Finding> BootSpaceProblems(const std::string &dir,
                                       const std::vector<const Model *> &models) {
    std::vector<Finding> out;
    // The boot partition takes every boot image but the system archive (only models that
    // boot from eMMC install it there, and none of the known models does).
    Load boot;
    for (const BootImage &image : BootImages()) {
        if (image.file != "hda1.tgz") {
            Add(dir, image.file, boot);
        }
    }
    struct stat st {};
    const bool to_factory = ::lstat((dir + "/.update_velaboot1").c_str(), &st) == 0;
    for (const Model *model : models) {
        if (boot.kib + kBesideKib > UsableKib(model->boot_kib)) {
            out.push_back({Severity::kError, "boot-partition-full", "zImage",
                           Verdict(boot, "boot partition", *model, model->boot_kib) +
                               ": the install stops there (result 16, phase P) and the old "
                               "files are put back; make the kernel or the ramdisk smaller"});
        }
        // The factory partition takes the model's boot loader and its configuration, and
        // in a group update with ".update_velaboot1" the kernel and ramdisk as well.
        Load factory;
        const bool old =
            std::any_of(std::begin(kOldModels), std::end(kOldModels),
                        [model](const char *name) { return std::strcmp(name, model->name) == 0; });
        Add(dir, old ? "grub.oldmodel" : "stage2", factory);
        Add(dir, "grub.conf", factory);
        if (to_factory) {
            Add(dir, "zImage", factory);
            Add(dir, "rd.gz", factory);
        }
        if (factory.kib + kBesideKib > UsableKib(model->factory_kib)) {
            out.push_back({Severity::kError, "factory-partition-full",
                           old ? "grub.oldmodel" : "stage2",
                           Verdict(factory, "factory partition", *model, model->factory_kib) +
                               ": the factory update fails (result 21, phase P); make them "
                               "smaller"});
        }
    }
    return out;
}

}  // namespace vela::patchtool
