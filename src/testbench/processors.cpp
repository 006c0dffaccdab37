/*
 * Wraps a callable in a DPC item and passes it to the machine's processors.
 */
#include "testbench/processors.hpp"

namespace vesk::testbench {

unsigned ProcessorCount() noexcept { return nt::processors::Count(); }

ProcessorWork::ProcessorWork(std::function<void()> body) : body_(std::move(body)) {
    // The routine gets only the item and reaches body_ through this pointer, so the object must
    // not move or go while queued.
    item_.owner = this;
    item_.routine = [](nt::Dpc& self) { static_cast<Item&>(self).owner->body_(); };
}

void ProcessorWork::Queue(unsigned cpu) noexcept { nt::processors::Queue(cpu, item_); }

void ProcessorWork::RunAndWait(unsigned cpu) noexcept { nt::processors::RunAndWait(cpu, item_); }

void DrainProcessors() noexcept { nt::processors::Drain(); }

}  // namespace vesk::testbench
