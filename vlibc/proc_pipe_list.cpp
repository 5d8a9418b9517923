#include <atomic>

#include <pthread.h>
#include <sched.h>

#include "vlibc/proc_internal.h"

namespace vlibc::proc {

namespace {

// 0 free, 1 held. A spin lock rather than a mutex because a forked child must be able
// to find it free again: VLIBCProcPopenv forks while holding it, and any other thread
// may hold it at a fork; a plain store is the only reset that is valid in the child.
constinit std::atomic<int> g_lock{0};
PipeList g_records;

constexpr int kSpinsBeforeYield = 65536;

void ResetLockInChild() {
    g_lock.store(0, std::memory_order_relaxed);
}

// Registered once, at program start.
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, ResetLockInChild);

}  // namespace

PipeListLock::PipeListLock() {
    for (;;) {
        for (int i = 0; i < kSpinsBeforeYield; ++i) {
            if (g_lock.exchange(1, std::memory_order_acquire) == 0) {
                return;
            }
        }
        sched_yield();
    }
}

PipeListLock::~PipeListLock() {
    g_lock.store(0, std::memory_order_release);
}

PipeList &PipeRecords() {
    return g_records;
}

}  // namespace vlibc::proc
