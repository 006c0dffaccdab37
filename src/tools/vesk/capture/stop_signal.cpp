#include "stop_signal.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace vesk::tools {

StopSignal::StopSignal(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous_);
    signalFd_ = ::signalfd(-1, &stops, SFD_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || wakeFd_ < 0) return;  // without a watcher Ctrl-C stays blocked: no clean stop
    watcher_ = std::thread([this] {
        pollfd waits[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        for (bool first = true;; first = false) {
            waits[0].revents = waits[1].revents = 0;
            while (::poll(waits, 2, -1) < 0) {
            }
            if (waits[1].revents != 0) return;  // the command ended by itself
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            if (!first) {
                // The second: the default action, which ends the process at once, whatever the
                // first one's clean stop is still waiting for.
                const int number = static_cast<int>(info.ssi_signo);
                ::signal(number, SIG_DFL);
                sigset_t just;
                sigemptyset(&just);
                sigaddset(&just, number);
                pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
                ::raise(number);
                ::_exit(128 + number);  // not reached unless the signal is ignored from above
            }
            constexpr char kSaid[] = "vesk: stopping; Ctrl-C again to end at once\n";
            (void)!::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
            received_.store(true, std::memory_order_release);
            onSignal_();
        }
    });
}

StopSignal::~StopSignal() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        watcher_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    // Restores the mask of the calling thread only, so the object should be destroyed on the
    // thread that built it.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool StopSignal::Received() const noexcept { return received_.load(std::memory_order_acquire); }

}  // namespace vesk::tools
