/*
 * Redraws a counter line on standard error from a background thread every 250 ms, while the
 * counting side only adds to an atomic. Stop sets a flag under the lock, wakes and joins the
 * thread, then erases the line; a repeated call finds nothing to join and prints nothing.
 */
#include "progress.hpp"

#include <chrono>
#include <cstdio>

namespace vesk::tools {

ProgressLine::ProgressLine(bool enabled, std::string noun, std::function<std::uint64_t()> dropped)
    : noun_(std::move(noun)), dropped_(std::move(dropped)) {
    // thread_ is the last member declared, so everything Run uses is built before it starts.
    if (enabled) thread_ = std::thread([this] { Run(); });
}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Stop() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void ProgressLine::Run() {
    using Clock = std::chrono::steady_clock;
    auto lastTime = Clock::now();
    std::uint64_t lastFrames = 0;
    std::unique_lock hold(lock_);
    // The lock is held while drawing, so `dropped` must not call Stop.
    while (!stop_.wait_for(hold, std::chrono::milliseconds(250), [this] { return stopping_; })) {
        const auto now = Clock::now();
        const std::uint64_t frames = frames_.load(std::memory_order_relaxed);
        const double seconds = std::chrono::duration<double>(now - lastTime).count();
        // 500 new frames in 0.25 s show as 2000 frames/s.
        const double rate = seconds > 0 ? static_cast<double>(frames - lastFrames) / seconds : 0;
        std::fprintf(stderr, "\r\033[K%llu frames %s, %.0f frames/s, %llu dropped",
                     static_cast<unsigned long long>(frames), noun_.c_str(), rate,
                     static_cast<unsigned long long>(dropped_ ? dropped_() : 0));
        std::fflush(stderr);
        lastTime = now;
        lastFrames = frames;
    }
}

}  // namespace vesk::tools
