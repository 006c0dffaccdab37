#include "nt/io/completion_port.hpp"

#include "nt/core/cpu_pause.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/processors.hpp"
#include "nt/io/completion.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {
namespace {

// The wait lock is held for a few stores at a time, by the processor waking and the reaper
// going to sleep at once: a short spin finds it free far more cheaply than sleeping on it does.
std::unique_lock<std::mutex> Take(std::mutex& lock) {
    RequireNoShortLockHeld("taking a completion port's wait lock");
    for (int tries = 0; tries < 64; ++tries) {
        if (lock.try_lock()) return std::unique_lock(lock, std::adopt_lock);
        CpuPause();
    }
    return std::unique_lock(lock);
}

}  // namespace

CompletionPort::~CompletionPort() {
    std::unique_lock wait(waitLock_);
    // A processor still owes the reapers a wake-up: it touches the port until it has given it.
    sched::Wait(wait, settled_, [this] {
        std::lock_guard hold(lock_);
        return !wakeDeferred_;
    });
    std::lock_guard hold(lock_);
    for (Completion* entry = head_; entry != nullptr; entry = entry->nextPosted_) entry->posted_.store(false, std::memory_order_release);
    head_ = tail_ = nullptr;
    queued_ = 0;
}

void CompletionPort::WakeReapers(void* self) noexcept {
    auto* port = static_cast<CompletionPort*>(self);
    // Woken under the wait lock: a reaper that found the queue empty has either not looked yet
    // or is asleep; and the port's destructor cannot go on before it is released.
    const auto wait = Take(port->waitLock_);
    {
        std::lock_guard hold(port->lock_);
        port->wakeDeferred_ = false;
    }
    sched::Wake(port->posted_);
    sched::Wake(port->settled_);
}

void CompletionPort::Post(Completion& done) noexcept {
    std::unique_lock hold(lock_);
    done.nextPosted_ = nullptr;
    done.posted_.store(true, std::memory_order_release);
    // Reapers sleep only on an empty queue, and the post that ended its emptiness woke them all.
    // On a processor that wake waits for the end of the routine that posts, so that a burst of
    // completions costs the reaper one wake-up, not one each.
    const bool wasEmpty = head_ == nullptr;
    if (tail_ == nullptr) {
        head_ = &done;
    } else {
        tail_->nextPosted_ = &done;
    }
    tail_ = &done;
    ++queued_;
    postedCount_.fetch_add(1, std::memory_order_release);
    if (!wasEmpty || wakeDeferred_) return;
    wakeDeferred_ = true;
    hold.unlock();
    if (processors::AfterRoutine(&CompletionPort::WakeReapers, this)) return;
    WakeReapers(this);
}

void CompletionPort::Withdraw(Completion& done) noexcept {
    std::lock_guard hold(lock_);
    if (!done.posted_.load(std::memory_order_acquire)) return;
    Completion* previous = nullptr;
    for (Completion* entry = head_; entry != nullptr; previous = entry, entry = entry->nextPosted_) {
        if (entry != &done) continue;
        (previous == nullptr ? head_ : previous->nextPosted_) = entry->nextPosted_;
        if (tail_ == entry) tail_ = previous;
        entry->posted_.store(false, std::memory_order_release);
        --queued_;
        return;
    }
}

std::size_t CompletionPort::Dequeue(std::span<Completion*> out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock hold(lock_);
    if (head_ == nullptr && !out.empty() && deadline > std::chrono::steady_clock::now()) {
        hold.unlock();
        RequireIrqlAtMost(PASSIVE_LEVEL, "waiting on an I/O completion port");
        {
            auto wait = Take(waitLock_);
            (void)sched::WaitUntil(wait, posted_, deadline, [this] {
                std::lock_guard look(lock_);
                return head_ != nullptr;
            });
        }
        hold.lock();
    }
    std::size_t taken = 0;
    while (taken < out.size() && head_ != nullptr) {
        Completion* entry = head_;
        head_ = entry->nextPosted_;
        if (head_ == nullptr) tail_ = nullptr;
        entry->nextPosted_ = nullptr;
        entry->posted_.store(false, std::memory_order_release);
        --queued_;
        out[taken++] = entry;
    }
    return taken;
}

std::size_t CompletionPort::Queued() const {
    std::lock_guard hold(lock_);
    return queued_;
}

}  // namespace vesk::nt::io
