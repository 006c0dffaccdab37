// Starting and stopping the processor threads; for the machine only.
#pragma once

namespace vesk::nt::processors {

// Starts `count` processor threads. Called by the machine when it starts.
void Start(unsigned count);
// Refuses new work, lets each thread finish what it has queued, and joins them.
void Stop() noexcept;

}  // namespace vesk::nt::processors
