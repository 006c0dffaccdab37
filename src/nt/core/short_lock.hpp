// A lock for the stand-in's own short critical sections (a free list's few pointer moves, a
// packet pool's descriptors): a free lock is taken with one exchange, without the cost of a
// mutex; a thread that finds it held pauses a while and then gives its core away until the holder
// is done. Nothing may wait, or reach a scheduling point, while holding it.
#pragma once

#include <atomic>
#include <thread>

#include "nt/core/cpu_pause.hpp"

namespace vesk::nt {

class ShortLock {
public:
    void lock() noexcept {
        if (!held_.exchange(true, std::memory_order_acquire)) [[likely]] return;
        Contended();
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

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
};

}  // namespace vesk::nt
