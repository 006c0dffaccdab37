// Ctrl-C (SIGINT) and SIGTERM for a subcommand: blocked in every thread (the constructor runs
// before the machine starts its threads, which inherit the mask) and taken by a watcher thread
// from a signalfd, which calls the handler once. A second signal ends the process at once, by
// that signal's default action.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace vesk::tools {

class StopSignal {
public:
    explicit StopSignal(std::function<void()> onSignal);
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool Received() const noexcept;

private:
    sigset_t previous_{};
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread watcher_;
    std::function<void()> onSignal_;
    std::atomic<bool> received_{false};
};

}  // namespace vesk::tools
