// The parts of the stand-in (pool, MDLs, IRPs, devices, NDIS, ...) hook into a machine's life
// here: `start` runs when a machine is created, `check` when it is torn down (report what is left
// through the verifier as "teardown.<what>"), `stop` after the checks to forget all state.
// Parts register once, from a static object in their own source file.
#pragma once

#include <functional>
#include <string>

namespace vesk::nt::teardown {

inline constexpr int kCheckPhaseQuiesce = 0;   // finish what is still queued
inline constexpr int kCheckPhaseObjects = 1;   // objects: IRPs, files, devices, bindings, ...
inline constexpr int kCheckPhaseMemory = 2;    // pool and MDL accounting

struct Part {
    std::string name;
    std::function<void()> start;  // may be empty
    std::function<void()> check;  // may be empty
    std::function<void()> stop;   // may be empty
    // Checks run by ascending phase, then in registration order: parts that finish work still
    // under way (queued closes) come first, accounting of memory last.
    int phase = kCheckPhaseObjects;
};

// Registers a part; returns true so that it can initialise a static.
bool Register(Part part);

void StartAll();
void CheckAll();
void StopAll();

}  // namespace vesk::nt::teardown
