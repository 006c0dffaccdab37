// The machine's processors: one thread each, running queued work (DPCs) at DISPATCH_LEVEL in the
// order it was queued. NDIS handlers (indications, completions) run here.
#pragma once

#include <ntddk.h>

namespace vesk::nt {

// Queued work. The owner keeps it alive until its routine has run; the routine may free it.
struct Dpc {
    Dpc* next = nullptr;
    void (*routine)(Dpc& self) = nullptr;
};

namespace processors {

unsigned Count() noexcept;
// Runs `dpc.routine` on processor `cpu` (modulo Count()) at DISPATCH_LEVEL.
void Queue(unsigned cpu, Dpc& dpc) noexcept;
// Runs `dpc.routine` on processor `cpu` and waits for it to return. Called at PASSIVE_LEVEL from a
// thread that is not that processor.
void RunAndWait(unsigned cpu, Dpc& dpc) noexcept;
// Waits until every processor's queue is empty and no work is running. PASSIVE_LEVEL.
void Drain() noexcept;
// Inside a queued routine on a processor thread: calls `then(context)` on that thread once the
// routine has returned, once however often the same pair is asked for (a wake-up that a burst of
// work would otherwise make at each step). False elsewhere, or when too many are waiting already:
// the caller then does it itself.
bool AfterRoutine(void (*then)(void* context), void* context) noexcept;

}  // namespace processors
}  // namespace vesk::nt
