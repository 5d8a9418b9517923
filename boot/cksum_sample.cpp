#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr int64_t kSampleBytes = 4;

// Files whose content cannot be sampled get fixed values.
struct FixedSample {
    int64_t offset;
    int64_t sum;
};
constexpr FixedSample kBlockDevice{117, 2552};
constexpr FixedSample kCharDevice{130, 1814};
constexpr FixedSample kFifo{51, 1824};
constexpr FixedSample kEmpty{0, 2767};

// Any offset will do; it only has to differ between writes so that the sampled bytes do.
int64_t RandomOffset(int64_t size) {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<uint64_t>(random());
    }
    return static_cast<int64_t>(value % static_cast<uint64_t>(size));
}

// Moves an offset whose four bytes would run past the end back into the file. An offset
// that already fits is kept, so an offset returned once is reproduced on every call.
int64_t AdjustOffset(int64_t offset, int64_t size) {
    if (offset < size - 3) {
        return offset;
    }
    if (offset <= 3) {
        return size < kSampleBytes ? 0 : size - kSampleBytes;
    }
    return offset - kSampleBytes;
}

// Reads exactly `count` bytes unless the file ends or fails first; the bytes read.
int64_t ReadUpTo(int fd, unsigned char *buf, int64_t count) {
    int64_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, buf + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += n;
    }
    return got;
}

}  // namespace

int VELACksumSample(const char *path, int64_t *position, int64_t *sum, int64_t *size) {
    if (!path || !position || !sum || !size) {
        return VLIBC_ERR_NO_ARGUMENT;
    }
    struct stat st {};
    // look-ok: the file's kind and size for the sample; any failure fails the sample
    if (::lstat(path, &st) != 0) {
        return VLIBC_ERR_STAT;
    }
    const FixedSample *fixed = nullptr;
    if (S_ISBLK(st.st_mode)) {
        fixed = &kBlockDevice;
    } else if (S_ISCHR(st.st_mode)) {
        fixed = &kCharDevice;
    } else if (S_ISFIFO(st.st_mode)) {
        fixed = &kFifo;
    } else if (st.st_size == 0) {
        fixed = &kEmpty;
    }
    if (fixed) {
        *position = fixed->offset;
        *sum = fixed->sum;
        *size = 0;
        return 0;
    }

    const int64_t file_size = st.st_size;
    int64_t offset;
    if (*position < 0) {
        offset = RandomOffset(file_size);
    } else {
        offset = *position - file_size;
        if (offset < 0) {
            return VLIBC_ERR_OUT_OF_RANGE;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        // The link's target is never read: the offset stands for the sample.
        *position = offset;
        *sum = offset;
        *size = file_size;
        return 0;
    }

    vlibc::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return VLIBC_ERR_OPEN;
    }
    offset = AdjustOffset(offset, file_size);
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) {
        return VLIBC_ERR_SEEK;
    }
    unsigned char buf[kSampleBytes] = {};
    const int64_t wanted = file_size < kSampleBytes ? file_size : kSampleBytes;
    if (ReadUpTo(fd.get(), buf, wanted) < wanted) {
        return VLIBC_ERR_READ;
    }
    *position = offset;
    *sum = int64_t{buf[0]} + buf[1] + buf[2] + buf[3];
    *size = file_size;
    return 0;
}
