// Counts heap allocations: the program's operator new (every form) is replaced by one that counts
// each call before it allocates, on every thread.
#pragma once

#include <cstdint>

namespace vesk::bench {

// operator new calls since the program started.
std::uint64_t Allocations() noexcept;

}  // namespace vesk::bench
