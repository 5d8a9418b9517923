// The memory cap of the threaded unpack, from the available memory.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "updater/staging/staging.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

// /proc/meminfo is under 2 KiB and MemAvailable is one of its first lines; a file longer
// than this is only looked at up to here.
constexpr size_t kMeminfoMax = 16384;

// The value of the "MemAvailable:" line in KiB, or -1 when there is no such line or it does
// not hold a plain number of kB.
int64_t MemAvailableKiB(std::string_view text) {
    constexpr std::string_view kKey = "MemAvailable:";
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            break;  // an unfinished last line may have been cut by the buffer
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(kKey)) {
            continue;
        }
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        int64_t value = 0;
        size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            const int d = line[digits] - '0';
            if (value > (INT64_MAX - d) / 10) {
                return -1;
            }
            value = value * 10 + d;
            ++digits;
        }
        return digits > 0 && line.substr(digits) == " kB" ? value : -1;
    }
    return -1;
}

}  // namespace

int64_t UPDTUnpackMemoryLimitFor(int64_t memAvailableKiB) {
    // A quarter: the unpack runs beside the NAS's own services, and the page cache that
    // carries the archive and the staged tar needs the rest.
    // Nothing, or a negative number of KiB, is no size to scale (and would overflow).
    if (memAvailableKiB <= 0) {
        return UPDT_UNPACK_MEMORY_FLOOR;
    }
    const int64_t quarter =
        memAvailableKiB > INT64_MAX / 256 ? INT64_MAX : memAvailableKiB * 256;  // KiB * 1024 / 4
    return quarter > UPDT_UNPACK_MEMORY_FLOOR ? quarter : UPDT_UNPACK_MEMORY_FLOOR;
}

int64_t UPDTUnpackMemoryLimit(const char *meminfo) {
    const long long floor = UPDT_UNPACK_MEMORY_FLOOR;
    vlibc::UniqueFd fd(::open(meminfo, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        VLOG_ERR("failed to open %s [%m], unpack memory limit %lld bytes", meminfo, floor);
        return UPDT_UNPACK_MEMORY_FLOOR;
    }
    std::array<char, kMeminfoMax> buf{};
    size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            VLOG_ERR("failed to read %s [%m], unpack memory limit %lld bytes", meminfo, floor);
            return UPDT_UNPACK_MEMORY_FLOOR;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    const int64_t available = MemAvailableKiB(std::string_view(buf.data(), got));
    if (available < 0) {
        VLOG_ERR("no MemAvailable in %s, unpack memory limit %lld bytes", meminfo, floor);
        return UPDT_UNPACK_MEMORY_FLOOR;
    }
    const int64_t limit = UPDTUnpackMemoryLimitFor(available);
    VLOG_ERR("unpack memory limit %lld bytes (MemAvailable %lld kB)", static_cast<long long>(limit),
             static_cast<long long>(available));
    return limit;
}
