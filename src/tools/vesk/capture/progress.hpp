// The live progress line on standard error while a capture or send runs on a terminal: frames,
// frames per second and dropped frames, refreshed four times a second, erased at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::tools {

class ProgressLine {
public:
    // `dropped` is asked for at every refresh; `noun` names what is counted ("captured", "sent").
    ProgressLine(bool enabled, std::string noun, std::function<std::uint64_t()> dropped);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Count() noexcept { frames_.fetch_add(1, std::memory_order_relaxed); }
    // Erases the line and stops refreshing; the destructor does it too.
    void Stop();

private:
    void Run();

    std::string noun_;
    std::function<std::uint64_t()> dropped_;
    std::atomic<std::uint64_t> frames_{0};
    std::mutex lock_;
    std::condition_variable stop_;
    bool stopping_ = false;  // guarded by lock_
    std::thread thread_;
};

}  // namespace vesk::tools
