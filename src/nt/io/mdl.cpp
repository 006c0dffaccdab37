// MDLs: blocks of a header the verifier reads and the MDL the driver sees. Freed blocks wait on a
// first-in first-out list (one per free-list shard), poisoned, so that a stale pointer is caught
// rather than reused at once.
#include "nt/io/mdl.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/core/entry_caller.hpp"
#include "nt/core/faults.hpp"
#include "nt/core/free_shards.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/poison.hpp"

namespace vesk::nt::io::mdl {
namespace {

constexpr std::uint32_t kMagic = 0x4C444D76;  // "vMDL"
constexpr std::size_t kBlocksPerChunk = 64;

enum class State : std::uint8_t { Free, Allocated };

struct MdlBlock {
    std::uint32_t magic;
    std::atomic<State> state;
    ULONG capacityPages;  // what this MDL can describe; set at allocation
    MdlBlock* nextFree;   // guarded by its free-list shard's lock
    std::uint8_t freeShard;  // the shard this block was made for
    MDL mdl;
};

struct MdlLinks {
    static MdlBlock*& Next(MdlBlock& block) { return block.nextFree; }
    static std::uint8_t& Shard(MdlBlock& block) { return block.freeShard; }
};

FreeShards<MdlBlock, MdlLinks> g_free;
// Lock order: a shard's lock, then g_lock.
std::mutex g_lock;
std::vector<std::unique_ptr<MdlBlock[]>> g_chunks;  // guarded by g_lock
// MDLs outstanding are the blocks taken from the free list and not given back (g_free.Out()).

MdlBlock* TakeBlock() {
    MdlBlock& block = g_free.Take(g_free.ThisThreadShard(), [](std::uint8_t shard, auto push) {
        auto chunk = std::make_unique<MdlBlock[]>(kBlocksPerChunk);
        for (std::size_t i = 0; i < kBlocksPerChunk; ++i) {
            chunk[i].magic = kMagic;
            chunk[i].state.store(State::Free, std::memory_order_relaxed);
            chunk[i].freeShard = shard;
            PoisonMemory(&chunk[i].mdl, sizeof(MDL));
            push(chunk[i]);
        }
        std::lock_guard hold(g_lock);
        g_chunks.push_back(std::move(chunk));
    });
    UnpoisonMemory(&block.mdl, sizeof(MDL));
    block.state.store(State::Allocated, std::memory_order_release);
    return &block;
}

MdlBlock* BlockOf(PMDL mdl) {
    return reinterpret_cast<MdlBlock*>(reinterpret_cast<char*>(mdl) - offsetof(MdlBlock, mdl));
}

std::string Describe(const void* mdl) {
    return "MDL " + std::to_string(reinterpret_cast<std::uintptr_t>(mdl));
}

[[gnu::cold, gnu::noinline]] void ReportNotAnMdl(const void* mdl, const char* call) {
    verifier::Report("mdl.not-an-mdl",
                     std::string(call) + " was given " + Describe(mdl) + ", which IoAllocateMdl did not return");
}

[[gnu::cold, gnu::noinline]] void ReportUsedAfterFree(const void* mdl, const char* call) {
    verifier::Report("mdl.used-after-free", std::string(call) + " used " + Describe(mdl) + " after IoFreeMdl");
}

[[gnu::cold, gnu::noinline]] void ReportDoubleFree(const void* mdl) {
    verifier::Report("mdl.double-free", "IoFreeMdl: " + Describe(mdl) + " was already freed");
}

// The block of a live MDL, or null after reporting what is wrong with `mdl`.
MdlBlock* LiveBlock(PMDL mdl, const char* call) {
    if (mdl == nullptr || BlockOf(mdl)->magic != kMagic) [[unlikely]] {
        ReportNotAnMdl(mdl, call);
        return nullptr;
    }
    MdlBlock* block = BlockOf(mdl);
    if (block->state.load(std::memory_order_acquire) != State::Allocated) [[unlikely]] {
        ReportUsedAfterFree(mdl, call);
        return nullptr;
    }
    return block;
}

// Fills in an MDL describing `length` bytes at `address`; false when no MDL can say that much.
MdlBlock* Allocate(void* address, ULONG length) {
    const ULONG pages = PagesSpanned(address, length);
    const std::size_t size = sizeof(MDL) + static_cast<std::size_t>(pages) * sizeof(ULONG_PTR);
    if (size > 0x7FFF) return nullptr;  // beyond what the MDL's Size field can say
    MdlBlock* block = TakeBlock();
    block->capacityPages = pages;
    const auto va = reinterpret_cast<std::uintptr_t>(address);
    PMDL mdl = &block->mdl;
    std::memset(mdl, 0, sizeof(MDL));
    mdl->Size = static_cast<CSHORT>(size);
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~std::uintptr_t{kPageSize - 1});
    mdl->ByteOffset = static_cast<ULONG>(va & (kPageSize - 1));
    mdl->ByteCount = length;
    return block;
}

void Release(MdlBlock* block) {
    PoisonMemory(&block->mdl, sizeof(MDL));
    g_free.Give(*block);
}

void Reset() {
    g_free.Clear();
    std::lock_guard hold(g_lock);
    for (auto& chunk : g_chunks) {
        for (std::size_t i = 0; i < kBlocksPerChunk; ++i) UnpoisonMemory(&chunk[i].mdl, sizeof(MDL));
    }
    g_chunks.clear();
}

const bool g_registered = teardown::Register({
    .name = "mdls",
    .start = nullptr,
    .check =
        [] {
            if (const std::size_t left = Outstanding(); left != 0) {
                verifier::Report("teardown.mdls", std::to_string(left) + " MDL(s) were never freed");
            }
        },
    .stop = Reset,
    .phase = teardown::kCheckPhaseMemory,
});

}  // namespace

ULONG PagesSpanned(const void* address, ULONG length) noexcept {
    const std::uint64_t offset = reinterpret_cast<std::uintptr_t>(address) & (kPageSize - 1);
    return static_cast<ULONG>((offset + length + kPageSize - 1) / kPageSize);
}

PMDL DescribeCallerBuffer(void* address, ULONG length) {
    MdlBlock* block = Allocate(address, length);
    if (block == nullptr) return nullptr;
    block->mdl.MdlFlags = MDL_PAGES_LOCKED;
    return &block->mdl;
}

void FreeChain(PMDL first) noexcept {
    while (first != nullptr) {
        PMDL next = first->Next;
        IoFreeMdl(first);
        first = next;
    }
}

std::size_t Outstanding() noexcept { return g_free.Out(); }

}  // namespace vesk::nt::io::mdl

using namespace vesk::nt;
using namespace vesk::nt::io::mdl;

extern "C" PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                    BOOLEAN ChargeQuota, PIRP Irp) {
    const void* caller = vesk::nt::caller::Of(__builtin_return_address(0));
    (void)ChargeQuota;  // no quotas here
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    if (faults::ShouldFail(faults::Site::Mdl, caller)) return nullptr;
    MdlBlock* block = Allocate(VirtualAddress, Length);
    if (block == nullptr) return nullptr;
    PMDL mdl = &block->mdl;
    if (Irp != nullptr) {
        // Attached to the IRP, it is freed with the IRP, as every MDL on Irp->MdlAddress is.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

extern "C" VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoBuildPartialMdl");
    MdlBlock* source = LiveBlock(SourceMdl, "IoBuildPartialMdl (source)");
    MdlBlock* target = LiveBlock(TargetMdl, "IoBuildPartialMdl (target)");
    if (source == nullptr || target == nullptr) return;

    const auto sourceStart = reinterpret_cast<std::uintptr_t>(MmGetMdlVirtualAddress(SourceMdl));
    const std::uint64_t sourceEnd = std::uint64_t{sourceStart} + SourceMdl->ByteCount;
    const auto start = reinterpret_cast<std::uintptr_t>(VirtualAddress);
    if (start < sourceStart || start > sourceEnd) {
        verifier::Report("mdl.partial-outside-source",
                         "IoBuildPartialMdl: address " + std::to_string(start - sourceStart) +
                             " bytes from the start of a " + std::to_string(SourceMdl->ByteCount) +
                             "-byte source");
        return;
    }
    // A length of 0 means: to the end of the source.
    const std::uint64_t length = Length == 0 ? sourceEnd - start : Length;
    if (start + length > sourceEnd) {
        verifier::Report("mdl.partial-outside-source",
                         "IoBuildPartialMdl: " + std::to_string(length) + " bytes from offset " +
                             std::to_string(start - sourceStart) + " run past the end of a " +
                             std::to_string(SourceMdl->ByteCount) + "-byte source");
        return;
    }
    const ULONG pages = PagesSpanned(VirtualAddress, static_cast<ULONG>(length));
    if (pages > target->capacityPages) {
        verifier::Report("mdl.partial-too-large", "IoBuildPartialMdl: the range spans " +
                                                      std::to_string(pages) +
                                                      " page(s), the target MDL can describe " +
                                                      std::to_string(target->capacityPages));
        return;
    }
    TargetMdl->StartVa = reinterpret_cast<PVOID>(start & ~std::uintptr_t{kPageSize - 1});
    TargetMdl->ByteOffset = static_cast<ULONG>(start & (kPageSize - 1));
    TargetMdl->ByteCount = static_cast<ULONG>(length);
    TargetMdl->Process = SourceMdl->Process;
    TargetMdl->MappedSystemVa = nullptr;
    TargetMdl->MdlFlags = static_cast<CSHORT>(
        MDL_PARTIAL | (SourceMdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)));
}

extern "C" VOID NTAPI IoFreeMdl(PMDL Mdl) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    if (Mdl == nullptr || BlockOf(Mdl)->magic != kMagic) [[unlikely]] {
        ReportNotAnMdl(Mdl, "IoFreeMdl");
        return;
    }
    MdlBlock* block = BlockOf(Mdl);
    State expected = State::Allocated;
    if (!block->state.compare_exchange_strong(expected, State::Free, std::memory_order_acq_rel)) [[unlikely]] {
        ReportDoubleFree(Mdl);
        return;
    }
    Release(block);
}

// Maps the locked pages an MDL describes into system space: NULL when they cannot be mapped and
// the caller asked for no bug check. A mapped MDL records its system address, as NT's do, so that
// MmGetSystemAddressForMdlSafe takes it without mapping again.
extern "C" PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                    MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                                    ULONG BugCheckOnFailure, MM_PAGE_PRIORITY Priority) {
    const void* caller = vesk::nt::caller::Of(__builtin_return_address(0));
    (void)CacheType;  // one kind of memory here
    (void)Priority;   // mappings fail only when a fault plan says so
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    if (LiveBlock(MemoryDescriptorList, "MmMapLockedPagesSpecifyCache") == nullptr) return nullptr;
    if (AccessMode != KernelMode || RequestedAddress != nullptr) {
        verifier::Report("mdl.bad-mapping", "MmMapLockedPagesSpecifyCache: only kernel-mode mappings at an "
                                            "address of the system's choice are modelled");
        return nullptr;
    }
    if (faults::ShouldFail(faults::Site::MdlMapping, caller)) {
        if (BugCheckOnFailure) {
            verifier::Report("mdl.mapping-failed", "MmMapLockedPagesSpecifyCache failed with BugCheckOnFailure "
                                                   "set: the system would stop");
        }
        return nullptr;
    }
    // One address space: the system address of the pages is the buffer's own address.
    PVOID address = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MappedSystemVa = address;
    MemoryDescriptorList->MdlFlags = static_cast<CSHORT>(MemoryDescriptorList->MdlFlags | MDL_MAPPED_TO_SYSTEM_VA);
    return address;
}
