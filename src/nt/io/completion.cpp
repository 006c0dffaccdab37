#include "nt/io/completion.hpp"

#include <atomic>
#include <cstdio>

#include "nt/io/completion_port.hpp"

#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/handle_table.hpp"
#include "nt/io/irp.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {
namespace {

std::atomic<WaitLimit::rep> g_defaultLimit{std::chrono::duration_cast<WaitLimit>(std::chrono::seconds(60)).count()};

std::string HandleList(const FileRecord* file) {
    if (file == nullptr) return "no file object";
    const std::vector<HandleValue> handles = HandlesOf(file);
    if (handles.empty()) return "a file object with no handle left";
    std::string text(handles.size() == 1 ? "handle" : "handles");
    for (std::size_t i = 0; i < handles.size(); ++i) {
        char value[16];
        std::snprintf(value, sizeof(value), " 0x%X", static_cast<unsigned>(handles[i]));
        if (i != 0) text += ',';
        text += value;
    }
    return text;
}

}  // namespace

WaitLimit DefaultWaitLimit() noexcept { return WaitLimit(g_defaultLimit.load(std::memory_order_relaxed)); }

void SetDefaultWaitLimit(WaitLimit limit) noexcept { g_defaultLimit.store(limit.count(), std::memory_order_relaxed); }

std::string DescribePendingRequests(const Completion* waitedOn) {
    const std::vector<PendingIrp> pending = PendingIrps(waitedOn);
    if (pending.empty()) return "no IRP is pending";
    std::string text = std::to_string(pending.size());
    text += " IRP(s) pending:";
    for (const PendingIrp& irp : pending) {
        text += "\n  ";
        text += MajorName(irp.major);
        text += " IRP #";
        text += std::to_string(irp.sequence);
        text += " on ";
        text += HandleList(irp.file);
        if (irp.waitedOn) text += "  <- the one waited for";
    }
    return text;
}

Completion::~Completion() {
    CompletionPort* port = nullptr;
    {
        std::unique_lock hold(lock_);
        if (!FinishedLocked()) {
            hold.unlock();
            std::unique_lock wait(waitLock_);
            hold.lock();
            ++waiters_;
            hold.unlock();
            sched::Wait(wait, changed_, [this] {
                std::lock_guard state(lock_);
                return FinishedLocked();
            });
            hold.lock();
            --waiters_;
        }
        port = port_;
    }
    // Finished, so nothing posts it again; a queued entry must not outlive its owner. A port
    // closed meanwhile has already dropped it.
    if (port != nullptr && posted_.load(std::memory_order_acquire)) port->Withdraw(*this);
}

bool Completion::Route(CompletionPort* port, ULONG_PTR key, void* context) {
    std::lock_guard hold(lock_);
    if (inFlight_) return false;
    port_ = port;
    key_ = key;
    context_ = context;
    return true;
}

bool Completion::InFlight() const {
    std::lock_guard hold(lock_);
    return inFlight_;
}

bool Completion::Done() const {
    std::lock_guard hold(lock_);
    return done_;
}

IoOutcome Completion::Wait(std::optional<WaitLimit> limit) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "waiting for an I/O request");
    const WaitLimit wait = limit.value_or(DefaultWaitLimit());
    std::unique_lock hold(waitLock_);
    const auto finished = [this] {
        std::lock_guard state(lock_);
        return FinishedLocked();
    };
    {
        std::lock_guard state(lock_);
        ++waiters_;
    }
    const bool done = wait == kNoWaitLimit
                          ? (sched::Wait(hold, changed_, finished), true)
                          : sched::WaitUntil(hold, changed_, std::chrono::steady_clock::now() + wait, finished);
    {
        std::lock_guard state(lock_);
        --waiters_;
        if (done) return outcome_;
    }
    hold.unlock();
    std::string detail = "a request was not completed within ";
    detail += std::to_string(wait.count());
    detail += " ms; ";
    detail += DescribePendingRequests(this);
    verifier::Report("io.request-never-completed", std::move(detail));
    return IoOutcome{kWaitLimitPassed, 0};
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
    CompletionPort* port = nullptr;
    {
        std::lock_guard hold(lock_);
        outcome_ = outcome;
        done_ = true;
        inFlight_ = false;
        port = port_;
        // Posted below, after the short lock: a post may wake the port's reapers under their
        // mutex, and nothing may block under a short lock. Until the post is done the record
        // counts as unfinished, so that neither a waiter nor the destructor lets it go meanwhile.
        if (port != nullptr) {
            ++posting_;
        } else {
            // A waiter counts itself under the lock before it looks, so with none there is
            // nobody to wake, and nobody else may free this object before Finish has returned.
            if (waiters_ == 0) return;
            wakeOwed_ = true;
        }
    }
    if (port != nullptr) {
        // From here the reaper may take the entry and start the record's next request; its own
        // Finish counts its own post.
        port->Post(*this);
        std::lock_guard hold(lock_);
        --posting_;
        if (waiters_ == 0) return;
        wakeOwed_ = true;
    }
    // Woken under the wait lock: the waiter cannot return, and free this object, before it is
    // released; and not before wakeOwed_ is cleared either, even if it looks before it sleeps.
    std::lock_guard wait(waitLock_);
    {
        std::lock_guard hold(lock_);
        wakeOwed_ = false;
    }
    sched::Wake(changed_);
}

}  // namespace vesk::nt::io
