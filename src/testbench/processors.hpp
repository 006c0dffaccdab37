// Work on the machine's processors, for scenarios that play a completion, a DPC or a handler call
// against threads: a body run on processor `cpu` (modulo the count) at DISPATCH_LEVEL, in the
// order work was queued there, as NDIS runs indications and completions.
#pragma once

#include <functional>

#include "nt/core/processors.hpp"

namespace vesk::testbench {

// The machine's processors.
unsigned ProcessorCount() noexcept;

// A body queued to a processor. The owner keeps it until the body has run (Drain, or its own
// wait); one queueing at a time.
class ProcessorWork {
public:
    explicit ProcessorWork(std::function<void()> body);
    ProcessorWork(const ProcessorWork&) = delete;
    ProcessorWork& operator=(const ProcessorWork&) = delete;

    // Runs the body on `cpu` later; returns at once.
    void Queue(unsigned cpu) noexcept;
    // Runs the body on `cpu` and waits for it. PASSIVE_LEVEL, not on a processor.
    void RunAndWait(unsigned cpu) noexcept;

private:
    struct Item : nt::Dpc {
        ProcessorWork* owner = nullptr;
    };
    Item item_;
    std::function<void()> body_;
};

// Waits until every processor has run all it was given and nothing runs. PASSIVE_LEVEL.
void DrainProcessors() noexcept;

}  // namespace vesk::testbench
