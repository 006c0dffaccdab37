// Non-paged pool accounting: blocks by tag, for leak reports and tests.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::nt::pool {

struct TagUsage {
    ULONG tag;
    std::size_t blocks;
    std::size_t bytes;
};

std::vector<TagUsage> Outstanding();
std::size_t OutstandingBlocks(ULONG tag) noexcept;
std::size_t OutstandingBlocks() noexcept;
std::string TagText(ULONG tag);  // "Ddk " for the driver's tag

// The byte new blocks are filled with, and the byte freed blocks are poisoned with.
inline constexpr unsigned char kNewFill = 0xC5;
inline constexpr unsigned char kFreedFill = 0xDD;

}  // namespace vesk::nt::pool
