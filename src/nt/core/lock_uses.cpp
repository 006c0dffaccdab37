// Uses of each lock address in a fixed open-addressing table of atomics: an address keeps its
// slot for the machine's life (a reused address finds it again), and what it was used for is a
// pair of bits cleared when the lock is initialised or its memory freed. Looked up on every
// acquire, so there is no lock and no allocation. Should a machine ever use more lock addresses
// than the table holds, the addresses past it go untracked.
#include "nt/core/lock_uses.hpp"

#include "nt/core/format.hpp"
#include "nt/core/lock_tracking.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"

#include <array>
#include <atomic>

namespace vesk::nt::locks {
namespace {

constexpr std::size_t kSlots = 4096;  // a power of two

struct Slot {
    std::atomic<std::uintptr_t> address{0};  // 0: free; once set, never changes until the machine stops
    std::atomic<std::uint8_t> uses{0};       // Use bits
};

std::array<Slot, kSlots> g_slots;
std::atomic<std::size_t> g_taken{0};  // slots with an address, for the range scan's early out

std::size_t Home(std::uintptr_t address) noexcept {
    return static_cast<std::size_t>((address >> 2) * 0x9E3779B97F4A7C15ull >> 32) & (kSlots - 1);
}

// The slot of `address`; when `add`, made if there is none and the table has room. Null otherwise.
Slot* Find(std::uintptr_t address, bool add) noexcept {
    for (std::size_t probe = 0, at = Home(address); probe < kSlots; ++probe, at = (at + 1) & (kSlots - 1)) {
        Slot& slot = g_slots[at];
        std::uintptr_t found = slot.address.load(std::memory_order_acquire);
        if (found == address) return &slot;
        if (found != 0) continue;
        if (!add) return nullptr;  // addresses are never removed, so it would have been here
        if (slot.address.compare_exchange_strong(found, address, std::memory_order_acq_rel)) {
            g_taken.fetch_add(1, std::memory_order_relaxed);
            return &slot;
        }
        if (found == address) return &slot;  // another thread made it just now
    }
    return nullptr;
}

const char* WayOf(std::uint8_t use) noexcept {
    return use == static_cast<std::uint8_t>(Use::List) ? "handed to the ExInterlocked...List routines"
                                                       : "taken with KeAcquireSpinLock";
}

void Clear() noexcept {
    for (Slot& slot : g_slots) {
        slot.address.store(0, std::memory_order_relaxed);
        slot.uses.store(0, std::memory_order_relaxed);
    }
    g_taken.store(0, std::memory_order_relaxed);
}

// Uses belong to a machine's run.
[[maybe_unused]] const bool registered = teardown::Register({
    .name = "lock uses",
    .start = Clear,
    .check = {},
    .stop = Clear,
});

}  // namespace

void NoteUse(const void* lock, Use use, const char* call) noexcept {
    if (!verifier::ChecksOn()) [[unlikely]] return;
    Slot* slot = Find(reinterpret_cast<std::uintptr_t>(lock), true);
    if (slot == nullptr) [[unlikely]] return;
    const auto bit = static_cast<std::uint8_t>(use);
    if (slot->uses.load(std::memory_order_relaxed) & bit) [[likely]] return;
    const std::uint8_t before = slot->uses.fetch_or(bit, std::memory_order_relaxed);
    if (before != 0 && (before & bit) == 0) {
        verifier::Report("lock.used-both-ways",
                         Format("%s: %s was %s before; a lock is used by the ExInterlocked...List routines "
                                "alone, or never by them",
                                call, DescribeLock(lock).c_str(), WayOf(before)));
    }
}

void ForgetUses(const void* lock) noexcept {
    if (Slot* slot = Find(reinterpret_cast<std::uintptr_t>(lock), false); slot != nullptr) {
        slot->uses.store(0, std::memory_order_relaxed);
    }
}

void ForgetUsesInRange(const void* begin, std::size_t size) noexcept {
    if (g_taken.load(std::memory_order_relaxed) == 0) return;
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    for (Slot& slot : g_slots) {
        if (slot.address.load(std::memory_order_relaxed) - first < size) {
            slot.uses.store(0, std::memory_order_relaxed);
        }
    }
}

}  // namespace vesk::nt::locks
