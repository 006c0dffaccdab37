#include "nt/io/completion.hpp"

#include "nt/core/irql.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {

Completion::~Completion() {
    std::unique_lock hold(lock_);
    if (inFlight_) sched::Wait(hold, changed_, [this] { return !inFlight_; });
}

bool Completion::InFlight() const {
    std::lock_guard hold(lock_);
    return inFlight_;
}

bool Completion::Done() const {
    std::lock_guard hold(lock_);
    return done_;
}

IoOutcome Completion::Wait() {
    RequireIrqlAtMost(PASSIVE_LEVEL, "waiting for an I/O request");
    std::unique_lock hold(lock_);
    sched::Wait(hold, changed_, [this] { return !inFlight_; });
    return outcome_;
}

IoOutcome Completion::Outcome() const {
    std::lock_guard hold(lock_);
    return done_ ? outcome_ : IoOutcome{};
}

bool Completion::Begin() {
    std::lock_guard hold(lock_);
    if (inFlight_) return false;
    inFlight_ = true;
    done_ = false;
    outcome_ = IoOutcome{};
    return true;
}

void Completion::Finish(IoOutcome outcome) {
    // Woken under the lock: the waiter cannot return, and free this object, before it is released.
    std::lock_guard hold(lock_);
    outcome_ = outcome;
    done_ = true;
    inFlight_ = false;
    sched::Wake(changed_);
}

}  // namespace vesk::nt::io
