// Reads back what the process sends to syslog, inside a private root (see private_root.h):
// binds a datagram socket at /dev/log, where syslog(3) connects.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <syslog.h>

namespace testsupport {

struct SyslogLine {
    int priority;      // facility and level as sent, e.g. LOG_USER | LOG_DEBUG
    std::string text;  // the message after the "tag: " header
};

class SyslogCapture {
  public:
    // Creates /dev if needed. Throws std::runtime_error when the socket cannot be bound.
    SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;
    ~SyslogCapture();

    // Every line logged (and returned from syslog) since the last call.
    std::vector<SyslogLine> Take();

  private:
    void Receive();
    // Queues a marker behind everything logged so far; the reader acknowledges it.
    void SendMarker(uint64_t serial);

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::vector<SyslogLine> lines_;
    uint64_t sent_ = 0;
    uint64_t acknowledged_ = 0;
    bool stopped_ = false;
    std::thread reader_;
};

}  // namespace testsupport
