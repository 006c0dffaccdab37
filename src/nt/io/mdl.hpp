// Memory descriptor lists. Every MDL, the driver's and the I/O manager's own, comes from one free
// list and is counted until it is freed; each records how many pages it can describe. Verifier
// rules: "mdl.double-free", "mdl.not-an-mdl", "mdl.used-after-free", "mdl.partial-outside-source",
// "mdl.partial-too-large". Teardown: "teardown.mdls".
#pragma once

#include <ntddk.h>

#include <cstddef>

namespace vesk::nt::io::mdl {

inline constexpr ULONG kPageSize = 4096;

// Pages that `length` bytes from `address` touch, as NT counts them.
ULONG PagesSpanned(const void* address, ULONG length) noexcept;

// The I/O manager's MDL over a caller's buffer for direct I/O: pages locked, never failed by a
// fault plan. Freed with the IRP that carries it.
PMDL DescribeCallerBuffer(void* address, ULONG length);
// Frees an MDL and every one chained after it through Next.
void FreeChain(PMDL first) noexcept;

// MDLs allocated and not yet freed.
std::size_t Outstanding() noexcept;

}  // namespace vesk::nt::io::mdl
