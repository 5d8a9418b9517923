#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "vlibc/file_line_reader.h"
#include "vlibc/file_rewrite.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr const char *kDefaultFormat = "%s=%s\n";

// The caller chooses the line format (quoted or not); it takes the key and then the value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
bool WriteAssignment(FILE *out, const char *format, const char *key, const char *value) {
    return std::fprintf(out, format, key, value) >= 0;
}
#pragma GCC diagnostic pop

// A missing file is created with the one assignment. The report files written this way
// live in /tmp under fixed names, so a link planted there is never followed: O_EXCL also
// refuses a dangling link instead of creating its target.
int CreateWithAssignment(const char *path, const char *key, const char *value, const char *format) {
    vlibc::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    vlibc::UniqueFile out(::fdopen(fd.get(), "w"));
    if (!out) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    fd.release();
    if (!WriteAssignment(out.get(), format, key, value) || std::fflush(out.get()) != 0 ||
        ::fsync(::fileno(out.get())) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    if (std::fclose(out.release()) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}

}  // namespace

int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format) {
    if (!path || !key || !value) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!format) {
        format = kDefaultFormat;
    }

    vlibc::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Only a file that is really absent is created; one that exists but cannot be
        // read must not be truncated by the create path.
        if (errno == ENOENT) {
            return CreateWithAssignment(path, key, value, format);
        }
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    vlibc::UniqueFile in(::fdopen(fd.get(), "r"));
    if (!in) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    fd.release();

    vlibc::AtomicRewrite rewrite;
    if (const int code = rewrite.Begin(path, in.get()); code != 0) {
        VLIBC_ERROR_SET(code);
        return -1;
    }
    FILE *out = rewrite.stream();

    bool replaced = false;
    bool empty = true;
    bool ends_with_newline = true;
    vlibc::LineReader reader(in.get());
    while (reader.Next()) {
        empty = false;
        ends_with_newline = reader.ends_with_newline();
        if (VLIBCFileLineKeyMatch(reader.data(), key)) {
            // The first assignment takes the new value; later ones would shadow nothing
            // and are dropped.
            if (!replaced && !WriteAssignment(out, format, key, value)) {
                VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
                return -1;
            }
            replaced = true;
            continue;
        }
        if (std::fwrite(reader.data(), 1, reader.size(), out) != reader.size()) {
            VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
            return -1;
        }
    }
    if (reader.failed()) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    if (!replaced) {
        if ((!empty && !ends_with_newline && std::fputc('\n', out) == EOF) ||
            !WriteAssignment(out, format, key, value)) {
            VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
            return -1;
        }
    }
    if (const int code = rewrite.Commit(); code != 0) {
        VLIBC_ERROR_SET(code);
        return -1;
    }
    return 1;
}
