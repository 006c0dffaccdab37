// Special pool: blocks on pages of their own against a guard page, a table of the mappings that
// the fault handler can read without locks, and the freed blocks kept no-access for a while.
#include "nt/core/special_pool.hpp"

#include "nt/core/format.hpp"
#include "nt/core/verifier.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace vesk::nt::pool::special {
namespace {

constexpr std::size_t kAlignment = 2 * sizeof(void*);  // as the heap pool's blocks
constexpr std::size_t kKeptFreed = 512;                 // freed blocks kept no-access
constexpr std::size_t kSlots = 1 << 14;                 // mappings the fault handler can name

// One mapping, readable by the fault handler at any time: `start` is written last when a slot is
// taken and first when it is given back.
struct Slot {
    std::atomic<std::uintptr_t> start{0};
    std::uintptr_t end = 0;  // past the guard page
    std::uintptr_t block = 0;
    std::size_t size = 0;
    ULONG tag = 0;
    const void* site = nullptr;
    std::atomic<bool> freed{false};
};

std::array<Slot, kSlots> slots;
std::atomic<bool> enabled{false};
std::atomic<SiteDescriber> describer{nullptr};
std::once_flag handlerInstalled;
struct sigaction previousSegv {};
struct sigaction previousBus {};

std::mutex freedMutex;
std::deque<BlockHeader*> freedBlocks;  // oldest first; their pages are no-access

std::size_t PageSize() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t RoundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

Slot* TakeSlot(std::uintptr_t start) {
    const std::size_t first = (start / PageSize()) % kSlots;
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& slot = slots[(first + i) % kSlots];
        std::uintptr_t none = 0;
        // Reserve with a value no address has, fill, then publish the start.
        if (slot.start.compare_exchange_strong(none, 1, std::memory_order_acquire)) {
            return &slot;
        }
    }
    return nullptr;
}

Slot* SlotOf(std::uintptr_t start) {
    const std::size_t first = (start / PageSize()) % kSlots;
    for (std::size_t i = 0; i < kSlots; ++i) {
        Slot& slot = slots[(first + i) % kSlots];
        if (slot.start.load(std::memory_order_acquire) == start) {
            return &slot;
        }
    }
    return nullptr;
}

std::size_t MappingBytes(const BlockHeader* header) {
    const std::size_t data = RoundUp(sizeof(BlockHeader) + RoundUp(header->size, kAlignment), PageSize());
    return data + PageSize();
}

void Describe(const void* site, char* out, std::size_t length) {
    out[0] = '\0';
    if (SiteDescriber name = describer.load(std::memory_order_acquire)) {
        name(site, out, length);
    }
    if (out[0] == '\0') {
        std::snprintf(out, length, "%p", site);
    }
}

void Write(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t wrote = write(STDERR_FILENO, text, left);
        if (wrote <= 0) return;
        text += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

// Names the block whose pages hold `address`, then ends the process; passes a fault in any other
// memory to the handler that was there before.
void OnFault(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start <= 1 || address < start || address >= slot.end) continue;
        char site[128];
        Describe(slot.site, site, sizeof site);
        char tag[5] = {};
        for (int i = 0; i < 4; ++i) {
            const auto c = static_cast<char>(slot.tag >> (8 * i));
            tag[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        char text[512];
        const bool freed = slot.freed.load(std::memory_order_acquire);
        const std::uintptr_t blockEnd = slot.block + slot.size;
        if (freed) {
            std::snprintf(text, sizeof text,
                          "vesk verifier: pool.special-use-after-free: access to %#lx, %ld byte(s) into a freed "
                          "block of %zu byte(s), tag '%s', allocated at %s\n",
                          static_cast<unsigned long>(address), static_cast<long>(address - slot.block), slot.size,
                          tag, site);
        } else {
            std::snprintf(text, sizeof text,
                          "vesk verifier: pool.special-overrun: access to %#lx, %lu byte(s) past the end of a block "
                          "of %zu byte(s) at %#lx, tag '%s', allocated at %s\n",
                          static_cast<unsigned long>(address), static_cast<unsigned long>(address - blockEnd),
                          slot.size, static_cast<unsigned long>(slot.block), tag, site);
        }
        Write(text);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGABRT, &fallback, nullptr);
        std::abort();
    }
    const struct sigaction& previous = signal == SIGBUS ? previousBus : previousSegv;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: returning re-runs the access, which then ends the process.
    sigaction(signal, &previous, nullptr);
}

void InstallHandler() {
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
}

bool SlackIntact(const unsigned char* from, const unsigned char* to) {
    for (const unsigned char* p = from; p < to; ++p) {
        if (*p != kSlackFill) return false;
    }
    return true;
}

void Forget(BlockHeader* header) {
    const auto start = reinterpret_cast<std::uintptr_t>(header->mapping);
    const std::size_t bytes = MappingBytes(header);
    if (Slot* slot = SlotOf(start)) {
        slot->start.store(0, std::memory_order_release);
    }
    munmap(header->mapping, bytes);
}

}  // namespace

void SetEnabled(bool on) noexcept {
    if (on) {
        std::call_once(handlerInstalled, InstallHandler);
    }
    enabled.store(on, std::memory_order_release);
}

bool Enabled() noexcept { return enabled.load(std::memory_order_acquire); }

void SetSiteDescriber(SiteDescriber name) noexcept { describer.store(name, std::memory_order_release); }

BlockHeader* Map(SIZE_T size, ULONG tag, const void* site) noexcept {
    const std::size_t page = PageSize();
    const std::size_t blockBytes = RoundUp(size, kAlignment);
    if (blockBytes < size) return nullptr;
    const std::size_t data = RoundUp(sizeof(BlockHeader) + blockBytes, page);
    void* mapping = mmap(nullptr, data + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    auto* base = static_cast<unsigned char*>(mapping);
    if (mprotect(base + data, page, PROT_NONE) != 0) {
        munmap(mapping, data + page);
        return nullptr;
    }
    unsigned char* block = base + data - blockBytes;
    auto* header = reinterpret_cast<BlockHeader*>(block) - 1;
    std::memset(base, kSlackFill, reinterpret_cast<unsigned char*>(header) - base);
    std::memset(block + size, kSlackFill, blockBytes - size);
    *header = BlockHeader{};
    header->size = size;
    header->tag = tag;
    header->site = site;
    header->mapping = mapping;
    if (Slot* slot = TakeSlot(reinterpret_cast<std::uintptr_t>(base))) {
        slot->end = reinterpret_cast<std::uintptr_t>(base + data + page);
        slot->block = reinterpret_cast<std::uintptr_t>(block);
        slot->size = size;
        slot->tag = tag;
        slot->site = site;
        slot->freed.store(false, std::memory_order_relaxed);
        slot->start.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    }
    return header;
}

void Unmap(BlockHeader* header) noexcept {
    auto* base = static_cast<unsigned char*>(header->mapping);
    auto* block = reinterpret_cast<unsigned char*>(header + 1);
    const std::size_t blockBytes = RoundUp(header->size, kAlignment);
    const std::string tag = TagText(header->tag);
    char site[128];
    Describe(header->site, site, sizeof site);
    if (!SlackIntact(block + header->size, block + blockBytes)) {
        verifier::Report("pool.special-overrun",
                         Format("a block of %zu byte(s) at %p, tag '%s', allocated at %s: the bytes after its end "
                                "were written",
                                static_cast<std::size_t>(header->size), static_cast<void*>(block), tag.c_str(), site));
    }
    if (!SlackIntact(base, reinterpret_cast<unsigned char*>(header))) {
        verifier::Report("pool.special-underrun",
                         Format("a block of %zu byte(s) at %p, tag '%s', allocated at %s: the bytes before its "
                                "header were written",
                                static_cast<std::size_t>(header->size), static_cast<void*>(block), tag.c_str(), site));
    }
    if (Slot* slot = SlotOf(reinterpret_cast<std::uintptr_t>(base))) {
        slot->freed.store(true, std::memory_order_release);
    }
    // The header stays readable until the pages go: the mapping's size is computed from it.
    const std::size_t bytes = MappingBytes(header);
    BlockHeader kept = *header;
    mprotect(base, bytes, PROT_NONE);
    // Remember the header's contents outside the no-access pages.
    auto* copy = new (std::nothrow) BlockHeader(kept);
    if (copy == nullptr) {
        Forget(&kept);
        return;
    }
    std::lock_guard guard(freedMutex);
    freedBlocks.push_back(copy);
    if (freedBlocks.size() > kKeptFreed) {
        BlockHeader* oldest = freedBlocks.front();
        freedBlocks.pop_front();
        Forget(oldest);
        delete oldest;
    }
}

void Release(BlockHeader* header) noexcept { Forget(header); }

void ReleaseFreed() noexcept {
    std::deque<BlockHeader*> freed;
    {
        std::lock_guard guard(freedMutex);
        freed.swap(freedBlocks);
    }
    for (BlockHeader* header : freed) {
        Forget(header);
        delete header;
    }
}

}  // namespace vesk::nt::pool::special
