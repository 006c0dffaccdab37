// Events as NT's dispatcher objects: one dispatcher lock outside every object guards all event
// state, and a waiter waits on a wait block of its own (on its stack), linked into the event's
// WaitListHead. A setter satisfies wait blocks and wakes their threads while it holds the
// dispatcher lock; once it lets go it touches neither the event nor the blocks, because a woken
// waiter may free the event's memory at once.
#include "nt/core/format.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

#include <ntddk.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

using namespace vesk::nt;

namespace {

// NT keeps a dispatcher object's size in 32-bit words in its header.
constexpr UCHAR kEventSize = sizeof(KEVENT) / sizeof(LONG);

std::mutex dispatcherLock;

struct WaitBlock : LIST_ENTRY {
    std::condition_variable wake;
    bool satisfied = false;  // set by the setter, under the dispatcher lock
};

// Called with the dispatcher lock held.
bool Initialised(const KEVENT* event, const char* call) {
    if (event == nullptr || event->Header.Size != kEventSize ||
        (event->Header.Type != NotificationEvent && event->Header.Type != SynchronizationEvent)) {
        verifier::Report("event.not-initialised",
                         Format("%s given %p, which KeInitializeEvent has not set up", call,
                                static_cast<const void*>(event)));
        return false;
    }
    return true;
}

// Called with the dispatcher lock held: unlinks the block and wakes its thread.
void Satisfy(PLIST_ENTRY link) {
    auto* block = static_cast<WaitBlock*>(link);
    RemoveEntryList(link);
    block->satisfied = true;
    sched::Wake(block->wake);
}

// 100-nanosecond ticks between 1601-01-01 (NT's system time) and 1970-01-01.
constexpr LONGLONG kUnixEpochInSystemTime = 116444736000000000LL;
// Longer relative waits than this are taken as waits without limit.
constexpr LONGLONG kLongestTimedWait = 100LL * 365 * 24 * 3600 * 10'000'000;

// NT time-outs: negative is relative, positive absolute system time, both in 100 ns units.
// Nothing means no limit.
std::optional<std::chrono::steady_clock::time_point> Deadline(const LARGE_INTEGER& timeout) {
    LONGLONG relative = timeout.QuadPart;
    if (relative > 0) {
        auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
        LONGLONG now = kUnixEpochInSystemTime +
                       std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100;
        relative = now - timeout.QuadPart;  // negative while the moment is still ahead
    }
    if (relative >= 0) {
        return std::chrono::steady_clock::now();
    }
    if (relative < -kLongestTimedWait) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(-relative * 100);
}

}  // namespace

extern "C" VOID NTAPI KeInitializeEvent(PKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    std::lock_guard guard(dispatcherLock);
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Absolute = 0;
    Event->Header.Size = kEventSize;
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG NTAPI KeSetEvent(PKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    sched::Point(sched::Site::EventSet, Event);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    std::lock_guard guard(dispatcherLock);
    if (!Initialised(Event, "KeSetEvent")) {
        return 0;
    }
    const LONG previous = Event->Header.SignalState;
    PLIST_ENTRY waiters = &Event->Header.WaitListHead;
    if (Event->Header.Type == NotificationEvent) {
        Event->Header.SignalState = 1;
        while (!IsListEmpty(waiters)) {
            Satisfy(waiters->Flink);
        }
    } else if (IsListEmpty(waiters)) {
        Event->Header.SignalState = 1;
    } else {
        Satisfy(waiters->Flink);  // the oldest waiter takes the signal; the event stays clear
    }
    // The guard lets go on return; from then on a waiter may free the event.
    return previous;
}

extern "C" LONG NTAPI KeResetEvent(PKEVENT Event) {
    sched::Point(sched::Site::EventReset, Event);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard guard(dispatcherLock);
    if (!Initialised(Event, "KeResetEvent")) {
        return 0;
    }
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

extern "C" VOID NTAPI KeClearEvent(PKEVENT Event) {
    sched::Point(sched::Site::EventReset, Event);
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    std::lock_guard guard(dispatcherLock);
    if (Initialised(Event, "KeClearEvent")) {
        Event->Header.SignalState = 0;
    }
}

extern "C" LONG NTAPI KeReadStateEvent(PKEVENT Event) {
    sched::Point(sched::Site::SharedRead, Event);
    std::lock_guard guard(dispatcherLock);
    return Initialised(Event, "KeReadStateEvent") ? Event->Header.SignalState : 0;
}

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    auto* event = static_cast<PKEVENT>(Object);
    const bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    if (poll) {
        RequireIrqlAtMost(DISPATCH_LEVEL, "KeWaitForSingleObject");
    } else if (CurrentIrql() >= DISPATCH_LEVEL) {
        verifier::Report("irql.wait-at-dispatch",
                         Format("KeWaitForSingleObject(%p) at IRQL %u: only a zero time-out may be used at "
                                "DISPATCH_LEVEL",
                                Object, unsigned{CurrentIrql()}));
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (Timeout != nullptr && !poll) {
        deadline = Deadline(*Timeout);
    }

    sched::Point(sched::Site::EventWait);
    std::unique_lock lock(dispatcherLock);
    if (!Initialised(event, "KeWaitForSingleObject")) {
        return STATUS_INVALID_PARAMETER;
    }
    if (event->Header.SignalState != 0) {
        if (event->Header.Type == SynchronizationEvent) {
            event->Header.SignalState = 0;
        }
        return STATUS_WAIT_0;
    }
    if (poll) {
        return STATUS_TIMEOUT;
    }
    WaitBlock block;
    InsertTailList(&event->Header.WaitListHead, &block);
    auto satisfied = [&block] { return block.satisfied; };
    if (!deadline) {
        sched::Wait(lock, block.wake, satisfied);
        return STATUS_WAIT_0;
    }
    if (sched::WaitUntil(lock, block.wake, *deadline, satisfied)) {
        return STATUS_WAIT_0;
    }
    RemoveEntryList(&block);  // not satisfied, so still on the event's list
    return STATUS_TIMEOUT;
}
