/*
 * Replaces the syslog socket at /dev/log with a datagram socket that a reader thread drains,
 * parsing each datagram into a SyslogLine under the mutex. Take synchronises with that thread by
 * sending a numbered marker datagram through the same socket and waiting until the reader records
 * its serial, so lines logged before the call are returned. Serial 0 tells the reader to stop,
 * which the destructor sends before joining it.
 */
#include "tests/support/syslog_capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr const char *kLogPath = "/dev/log";
// Markers start with a zero byte, which no syslog line does; serial 0 ends the reader.
constexpr char kMarker = '\0';

sockaddr_un LogAddress() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kLogPath, sizeof addr.sun_path - 1);
    return addr;
}

SyslogLine Parse(std::string_view datagram) {
    SyslogLine line{-1, std::string(datagram)};
    const size_t close = datagram.find('>');
    if (datagram.starts_with('<') && close != std::string_view::npos) {
        // "<15>Jan  1 00:00:00 tag: hello" gives priority 15; the ": " search starts at index 19,
        // past the timestamp's colons, finds index 23, and text becomes "hello". Without that
        // header the whole datagram stays as text, and without "<...>" the priority stays -1.
        line.priority = std::stoi(std::string(datagram.substr(1, close - 1)));
    }
    // "<pri>Mmm dd hh:mm:ss tag: text" ("tag[pid]: " with LOG_PID)
    constexpr size_t kStampLength = 16;
    if (close != std::string_view::npos && datagram.size() > close + kStampLength) {
        const size_t header_end = datagram.find(": ", close + kStampLength);
        if (header_end != std::string_view::npos) {
            line.text = std::string(datagram.substr(header_end + 2));
        }
    }
    return line;
}

}  // namespace

SyslogCapture::SyslogCapture() {
    // A connection made before the capture existed would bypass it.
    ::closelog();
    ::mkdir("/dev", 0755);
    ::unlink(kLogPath);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = LogAddress();
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // Saved before close(), which may change errno.
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot bind " + std::string(kLogPath) + ": " + why);
    }
    // A reader thread keeps the small datagram queue from filling and blocking syslog().
    reader_ = std::thread([this] { Receive(); });
}

SyslogCapture::~SyslogCapture() {
    ::closelog();
    SendMarker(0);
    reader_.join();
    ::close(fd_);
    ::unlink(kLogPath);
}

void SyslogCapture::SendMarker(uint64_t serial) {
    char datagram[1 + sizeof serial];
    datagram[0] = kMarker;
    std::memcpy(datagram + 1, &serial, sizeof serial);
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = LogAddress();
    ::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr *>(&addr),
             sizeof addr);
    ::close(sender);
}

void SyslogCapture::Receive() {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // A receive error ends the reader too; stopped_ lets a waiting Take return at once instead
        // of after its timeout.
        if (n < 0) {
            stopped_ = true;
            seen_.notify_all();
            return;
        }
        const std::string_view datagram(buf, static_cast<size_t>(n));
        if (datagram.size() == 1 + sizeof(uint64_t) && datagram[0] == kMarker) {
            uint64_t serial = 0;
            std::memcpy(&serial, buf + 1, sizeof serial);
            if (serial == 0) {
                stopped_ = true;
                seen_.notify_all();
                return;
            }
            acknowledged_ = serial;
            seen_.notify_all();
            continue;
        }
        lines_.push_back(Parse(datagram));
    }
}

std::vector<SyslogLine> SyslogCapture::Take() {
    std::unique_lock lock(mutex_);
    const uint64_t serial = ++sent_;
    // The lock is released while sending: a send blocked on a full queue would otherwise wait for
    // a reader that waits for this lock.
    lock.unlock();
    // Datagrams arrive in order: once the marker is seen, every earlier line is in.
    SendMarker(serial);
    lock.lock();
    // acknowledged_ >= serial also counts a later marker from a concurrent Take; on timeout or
    // stop, whatever has arrived is returned.
    seen_.wait_for(lock, std::chrono::seconds(10),
                   [&] { return stopped_ || acknowledged_ >= serial; });
    return std::exchange(lines_, {});
}

}  // namespace testsupport
