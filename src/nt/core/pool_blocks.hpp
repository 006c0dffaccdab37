// The pool's blocks: a header before every block the driver gets, the set of live blocks, and
// the per-tag counts behind pool.hpp. The kernel's Ex*Pool* calls are built on these.
#pragma once

#include "nt/core/pool.hpp"

#include <ntddk.h>

namespace vesk::nt::pool {

// Sits right before every block handed out; blocks stay aligned to two pointers, as NT's are.
struct BlockHeader {
    SIZE_T size;  // bytes the caller asked for
    ULONG tag;
    POOL_TYPE type;
    const void* site;   // the return address of the allocating call
    void* mapping;      // the special pool's pages holding the block; nullptr for a heap block
#if __SIZEOF_POINTER__ == 8
    ULONG_PTR reserved;
#endif
    ULONG_PTR magic;  // last, so that an underrun overwrites it first
};
static_assert(sizeof(BlockHeader) % (2 * sizeof(void*)) == 0);

inline constexpr ULONG_PTR kHeaderMagic = 0x4C4F4F50;  // "POOL"

// A block of `size` bytes filled with kNewFill, counted under `tag`; nullptr when the host has no
// memory for it or the size cannot be represented. `site` is the allocating call's return address
// (named in special pool reports). In special pool when that is on (special_pool.hpp).
void* Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* site = nullptr) noexcept;

// Frees a block: reports a free of something that is not a live block (bad or double free), a
// tag that differs from `expectedTag` (when given) and a header overwritten by the caller.
// Freed bytes are poisoned with kFreedFill, then really freed. Also checks the caller's IRQL for
// the block's pool type.
void Free(void* block, const ULONG* expectedTag, const char* call) noexcept;

}  // namespace vesk::nt::pool
