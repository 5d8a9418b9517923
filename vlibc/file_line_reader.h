// Line-by-line reading with a buffer that grows to the longest line, shared by the
// key-value file routines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sys/types.h>

namespace vlibc {

class LineReader {
  public:
    explicit LineReader(FILE *stream) : stream_(stream) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { std::free(buf_); }

    // Reads the next line, newline included when the input has one. False at the end of
    // the input and when reading fails; failed() tells the two apart.
    bool Next() {
        const ssize_t n = getline(&buf_, &capacity_, stream_);
        if (n < 0) {
            // getline reports a failed allocation without setting the stream's error flag.
            failed_ = std::ferror(stream_) != 0 || std::feof(stream_) == 0;
            length_ = 0;
            return false;
        }
        length_ = static_cast<size_t>(n);
        return true;
    }

    // The current line, zero-terminated and writable; valid until the next call of Next().
    char *data() const { return buf_; }
    size_t size() const { return length_; }
    std::string_view view() const { return {buf_, length_}; }
    bool ends_with_newline() const { return length_ > 0 && buf_[length_ - 1] == '\n'; }
    bool failed() const { return failed_; }

  private:
    FILE *stream_;
    char *buf_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    bool failed_ = false;
};

}  // namespace vlibc
