#include <chrono>
#include <cstdio>
#include <future>

#include <unistd.h>

#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

namespace {

constexpr char kClear[] = "\r\033[K";
constexpr auto kInterval = std::chrono::milliseconds(500);

}  // namespace

ProgressLine::ProgressLine(int fd, bool enabled)
    : fd_(fd), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressLine ProgressLine::OnTerminal() {
    return ProgressLine(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
}

ProgressLine::~ProgressLine() {
    Clear();
}

void ProgressLine::Show(const std::string &text) {
    if (!enabled_) {
        return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
            .count();
    char elapsed[48];
    std::snprintf(elapsed, sizeof elapsed, "; %lld:%02lld elapsed",
                  static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    // A terminal that went away takes no more lines; the work goes on.
    enabled_ = WriteAll(fd_, kClear + std::string("updater-patch build: ") + text + elapsed);
    shown_ = enabled_;
}

void ProgressLine::Clear() {
    if (shown_) {
        shown_ = false;
        enabled_ = WriteAll(fd_, kClear);
    }
}

int ProgressRun(ProgressLine *line, const std::function<int()> &work,
                const std::function<std::string()> &status) {
    if (line == nullptr || !line->enabled()) {
        return work();
    }
    // The work runs beside us so that the line keeps moving while a child program runs;
    // every wait is bounded, and the work always ends on its own.
    std::future<int> result = std::async(std::launch::async, work);
    while (result.wait_for(kInterval) != std::future_status::ready) {
        line->Show(status());
    }
    return result.get();
}

}  // namespace vela::patchtool
