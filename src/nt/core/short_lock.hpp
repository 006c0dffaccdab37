// A lock for the stand-in's own short critical sections (a free list's few pointer moves, a
// packet pool's descriptors): a free lock is taken with one exchange, without the cost of a
// mutex; a thread that finds it held pauses a while and then gives its core away until the holder
// is done. Nothing may wait, or reach a scheduling point, while holding it: a place that may block
// checks HeldByThisThread() first (see RequireNoShortLockHeld).
//
// ThreadSanitizer is told of each acquire and release, so that it sees short locks as locks: an
// inversion of the order two of them are taken in, or a short lock and a mutex, is reported.
#pragma once

#include <atomic>
#include <thread>

#include "nt/core/cpu_pause.hpp"

#if defined(__SANITIZE_THREAD__)
#define VESK_SHORT_LOCK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_SHORT_LOCK_TSAN 1
#endif
#endif

#ifdef VESK_SHORT_LOCK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace vesk::nt {

class ShortLock {
public:
    void lock() noexcept {
#ifdef VESK_SHORT_LOCK_TSAN
        __tsan_mutex_pre_lock(this, 0);
#endif
        if (held_.exchange(true, std::memory_order_acquire)) [[unlikely]] Contended();
        ++heldHere_;
#ifdef VESK_SHORT_LOCK_TSAN
        __tsan_mutex_post_lock(this, 0, 0);
#endif
    }
    void unlock() noexcept {
#ifdef VESK_SHORT_LOCK_TSAN
        __tsan_mutex_pre_unlock(this, 0);
#endif
        --heldHere_;
        held_.store(false, std::memory_order_release);
#ifdef VESK_SHORT_LOCK_TSAN
        __tsan_mutex_post_unlock(this, 0);
#endif
    }

    // How many short locks the calling thread holds now.
    static unsigned HeldByThisThread() noexcept { return heldHere_; }

private:
    // Out of line, so that a free lock's callers keep their registers.
    [[gnu::noinline]] void Contended() noexcept {
        while (held_.exchange(true, std::memory_order_acquire)) {
            for (unsigned spins = 1; held_.load(std::memory_order_relaxed); ++spins) {
                if (spins % 64 == 0) {
                    std::this_thread::yield();
                } else {
                    CpuPause();
                }
            }
        }
    }

    std::atomic<bool> held_{false};
    static inline thread_local unsigned heldHere_ = 0;
};

// Reports "short-lock.held-across-a-block" when the calling thread holds a short lock at a place
// that may block (`what` names it).
void RequireNoShortLockHeld(const char* what);

}  // namespace vesk::nt
