// The per-input leak check: once every handle of an input is closed, the driver's pool blocks are
// back to what they were after loading, and no IRP, MDL, file object, handle, packet, packet pool
// or binding is left.
#pragma once

#include <cstddef>

namespace vesk::fuzz {

struct Baseline {
    std::size_t driverBlocks = 0;  // pool blocks with the driver's tag
    std::size_t packetPools = 0;
};

// Taken with the driver loaded and no handle open.
Baseline TakeBaseline();
// Waits for the closes queued to the close worker, then checks; aborts naming what is left.
void ExpectNothingLeft(const Baseline& baseline);

}  // namespace vesk::fuzz
