// The free-running scheduler: real threads on real cores. Points cost nothing, spinning pauses
// and then yields the core, waits are condition-variable waits.
#include "nt/sched/sched.hpp"

#include <ntddk.h>
#include <pthread.h>

#include <atomic>

#include "nt/core/cpu_pause.hpp"

namespace vesk::nt::sched {
namespace {

class FreeRunning final : public Scheduler {
public:
    // Point() in sched.hpp does not call here while this scheduler is in force.
    void Point(Site) noexcept override {}

    void Spin(const void*) noexcept override {
        // A short burst of pauses catches a lock that is about to be released; after that the
        // core is better given to whoever holds it.
        thread_local unsigned spins = 0;
        if (++spins % 32 != 0) {
            CpuPause();
            return;
        }
        std::this_thread::yield();
    }

    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
              void* context) noexcept override {
        while (!ready(context)) {
            cv.wait(lock);
        }
    }

    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   bool (*ready)(void*), void* context,
                   std::chrono::steady_clock::time_point deadline) noexcept override {
        while (!ready(context)) {
            if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                return ready(context);
            }
        }
        return true;
    }

    void Wake(std::condition_variable& cv) noexcept override { cv.notify_all(); }

    std::thread Spawn(std::string name, std::function<void()> body) override {
        return std::thread([name = std::move(name), body = std::move(body)] {
            // Linux keeps 15 characters of a thread's name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
    }

    void Join(std::thread& thread) noexcept override { thread.join(); }

    unsigned Choose(unsigned) noexcept override { return 0; }
};

FreeRunning freeRunning;

}  // namespace

std::atomic<Scheduler*> detail::installed{nullptr};

Scheduler& Current() noexcept {
    Scheduler* scheduler = detail::installed.load(std::memory_order_acquire);
    return scheduler != nullptr ? *scheduler : freeRunning;
}

void Install(Scheduler* scheduler) noexcept {
    detail::installed.store(scheduler, std::memory_order_release);
}

}  // namespace vesk::nt::sched
