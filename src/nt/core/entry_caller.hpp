// The driver code behind a platform call that records its caller (allocations, which the fault
// plans tell apart by call site). A routine called by the driver directly sees the driver's return
// address as its own; a routine an image calls is reached through the image's entry
// (src/image/load/aligned_entry.hpp), whose own code that return address would name instead, the
// same for every site of the image. That entry leaves the image's return address here, and the
// routine takes it at its start, before any other call can see it.
#pragma once

namespace vesk::nt::caller {

namespace detail {
inline thread_local const void* fromEntry = nullptr;
}  // namespace detail

// Called by an image's entry right before it calls the routine.
inline void SetFromEntry(const void* imageReturnAddress) noexcept { detail::fromEntry = imageReturnAddress; }

// The caller of the routine whose own return address is `returnAddress`: the image's, when its
// entry left one, which this takes.
inline const void* Of(const void* returnAddress) noexcept {
    const void* entry = detail::fromEntry;
    if (entry == nullptr) return returnAddress;
    detail::fromEntry = nullptr;
    return entry;
}

}  // namespace vesk::nt::caller
