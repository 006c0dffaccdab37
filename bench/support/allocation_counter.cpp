/*
 * Replaces the program's global operator new and delete so that heap allocations can be counted.
 * Every replaced new goes through one of two helpers that bump a shared atomic counter before
 * asking the C heap for memory, and Allocations reads that counter. It only grows, so callers take
 * the difference of two readings.
 */
#include "support/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vesk::bench {
namespace {

std::atomic<std::uint64_t> g_allocations{0};

void* Allocate(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128. A size of 0
    // stays 0 and is raised to one alignment unit below.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return block;
    throw std::bad_alloc();
}

}  // namespace

std::uint64_t Allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace vesk::bench

void* operator new(std::size_t size) { return vesk::bench::Allocate(size); }
void* operator new[](std::size_t size) { return vesk::bench::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The helper throws on failure, but this form must return null; the failed attempt is still
    // counted.
    try {
        return vesk::bench::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return vesk::bench::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return vesk::bench::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return vesk::bench::AllocateAligned(size, alignment);
}
// free accepts blocks from both malloc and aligned_alloc, so every delete form can be the same.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
