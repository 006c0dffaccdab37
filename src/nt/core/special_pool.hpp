// Special pool: each block on pages of its own, its end against a page the process may not touch,
// so that a write or read past the block faults at the instruction that makes it, whoever's code
// that is (a loaded image's, which no sanitizer sees). The bytes between the page start and the
// block's header, and between the block's end and the guard page (the alignment slack), are
// filled with a pattern that the free checks. A freed block's pages become no-access and stay
// mapped for a while, so that a use after the free faults too. A fault in such pages is reported
// with the block's tag, size and the site that allocated it, and ends the process.
#pragma once

#include "nt/core/pool_blocks.hpp"

#include <cstddef>

namespace vesk::nt::pool::special {

// The byte the slack around a special block is filled with.
inline constexpr unsigned char kSlackFill = 0xA5;

// On for every later allocation (blocks already out stay as they are). The first switch on
// installs the fault handler.
void SetEnabled(bool on) noexcept;
bool Enabled() noexcept;

// A header (size, tag, site and `mapping` set) and a block of `size` bytes right before a guard
// page; nullptr when the host cannot map it.
BlockHeader* Map(SIZE_T size, ULONG tag, const void* site) noexcept;
// Checks the slack of a block being freed (a report per side overwritten), then makes its pages
// no-access; the oldest freed blocks are unmapped once enough are kept.
void Unmap(BlockHeader* header) noexcept;
// Unmaps what is kept of freed blocks, and a block still out whose header is given.
void Release(BlockHeader* header) noexcept;
void ReleaseFreed() noexcept;

// Writes a name for an allocation site into `out` (for example an image and offset), or leaves it
// empty; called from the fault handler, so it must not allocate or lock.
using SiteDescriber = void (*)(const void* site, char* out, std::size_t length);
void SetSiteDescriber(SiteDescriber describer) noexcept;

}  // namespace vesk::nt::pool::special
