#include "nt/io/irp.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "nt/core/free_shards.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/close_worker.hpp"
#include "nt/io/completion.hpp"
#include "nt/io/poison.hpp"

namespace vesk::nt::io {
namespace {

constexpr std::size_t kIrpsPerChunk = 64;
constexpr CSHORT kIoTypeIrp = 6;

// Tells FreeShards where a record keeps its free-list link and home shard. Both are in the header,
// which stays accessible while the body is poisoned.
struct IrpLinks {
    static IrpRecord*& Next(IrpRecord& record) { return record.header.nextFree; }
    static std::uint8_t& Shard(IrpRecord& record) { return record.header.freeShard; }
};

FreeShards<IrpRecord, IrpLinks> g_free;
// Lock order: a shard's lock, then g_lock.
std::mutex g_lock;
std::vector<std::unique_ptr<IrpRecord[]>> g_chunks;  // guarded by g_lock
// Counts IRPs from AllocateIrp to FreeIrpBody, so a Released record waiting for its last claim is
// not outstanding.
std::atomic<std::size_t> g_outstanding{0};
std::atomic<std::uint64_t> g_sequence{0};

// Where the freed body's stack-location pointer sits among its bytes.
constexpr std::size_t kStackPointerAt = offsetof(IRP, Tail.Overlay.CurrentStackLocation);
constexpr std::size_t kStackPointerEnd = kStackPointerAt + sizeof(PIO_STACK_LOCATION);

// The guard past the stack location is poisoned when its chunk is made and stays so.
void PoisonGuard(IrpRecord& record) {
    std::memset(&record.beyond, kFreedIrpByte, sizeof(IO_STACK_LOCATION));
    PoisonMemory(&record.beyond, sizeof(IO_STACK_LOCATION));
}

void PoisonBody(IrpRecord& record) {
    std::memset(&record.irp, kFreedIrpByte, sizeof(IRP));
    std::memset(&record.stack, kFreedIrpByte, sizeof(IO_STACK_LOCATION));
    // IoMarkIrpPending and IoGetCurrentIrpStackLocation are macros: a driver that uses a freed
    // IRP through them follows this pointer. It stays on the freed stack location, so that the
    // write lands where the fill check finds it (and AddressSanitizer stops it), not at a wild
    // address that ends the run with no report.
    record.irp.Tail.Overlay.CurrentStackLocation = &record.stack;
    PoisonMemory(&record.irp, sizeof(IRP));
    PoisonMemory(&record.stack, sizeof(IO_STACK_LOCATION));
}

void UnpoisonBody(IrpRecord& record) {
    UnpoisonMemory(&record.irp, sizeof(IRP));
    UnpoisonMemory(&record.stack, sizeof(IO_STACK_LOCATION));
}

IrpRecord& TakeRecord() {
    return g_free.Take(g_free.ThisThreadShard(), [](std::uint8_t shard, auto push) {
        auto chunk = std::make_unique<IrpRecord[]>(kIrpsPerChunk);
        for (std::size_t i = 0; i < kIrpsPerChunk; ++i) {
            chunk[i].header.magic = kIrpMagic;
            chunk[i].header.state.store(IrpState::Free, std::memory_order_relaxed);
            chunk[i].header.requester = nullptr;
            chunk[i].header.freeShard = shard;
            PoisonBody(chunk[i]);
            PoisonGuard(chunk[i]);
            push(chunk[i]);
        }
        std::lock_guard hold(g_lock);
        g_chunks.push_back(std::move(chunk));
    });
}

// The machine is gone: IRPs still out (reported by the check) are dropped, and whoever waits
// for one learns that it was cancelled rather than waiting for ever.
void Reset() {
    g_free.Clear();
    std::lock_guard hold(g_lock);
    for (auto& chunk : g_chunks) {
        for (std::size_t i = 0; i < kIrpsPerChunk; ++i) {
            IrpHeader& header = chunk[i].header;
            const IrpState state = header.state.load(std::memory_order_acquire);
            if (state != IrpState::Free && state != IrpState::Released && header.requester != nullptr) {
                header.requester->Finish({STATUS_CANCELLED, 0});
            }
            UnpoisonBody(chunk[i]);
            UnpoisonMemory(&chunk[i].beyond, sizeof(IO_STACK_LOCATION));
            delete[] header.systemBuffer;
        }
    }
    g_chunks.clear();
    g_outstanding.store(0);
}

const bool g_registered = teardown::Register({
    .name = "irps",
    .start = nullptr,
    .check =
        [] {
            // A close still queued or under way has an IRP of its own, which would be counted as
            // never freed.
            WaitForCloses();
            if (const std::size_t left = OutstandingIrps(); left != 0) {
                verifier::Report("teardown.irps", std::to_string(left) + " IRP(s) were never freed");
            }
        },
    .stop = Reset,
});

}  // namespace

IrpRecord& AllocateIrp(UCHAR major) {
    IrpRecord& record = TakeRecord();
    UnpoisonBody(record);
    IrpHeader& header = record.header;
    header.holds.store(1, std::memory_order_relaxed);
    header.claims.store(2, std::memory_order_relaxed);
    header.markedPending.store(false, std::memory_order_relaxed);
    ++header.generation;
    header.sequence = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    header.major = major;
    header.file = nullptr;
    header.holdsFileReference = false;
    header.device = nullptr;
    header.requester = nullptr;
    header.transfer = Transfer::None;
    header.systemBuffer = nullptr;
    header.copiesBack = false;
    header.copyBackTo = nullptr;
    header.copyBackLimit = 0;
    header.completedStatus = STATUS_PENDING;
    header.completedInformation = 0;
    header.fileNext = header.filePrev = nullptr;

    std::memset(&record.irp, 0, sizeof(IRP));
    std::memset(&record.stack, 0, sizeof(IO_STACK_LOCATION));
    // As NT's I/O manager leaves an IRP of one stack location when it reaches the driver: the
    // size IoSizeOfIrp gives, that location current (CurrentLocation counts from 1).
    record.irp.Type = kIoTypeIrp;
    record.irp.Size = sizeof(IRP) + sizeof(IO_STACK_LOCATION);
    record.irp.StackCount = 1;
    record.irp.CurrentLocation = 1;
    record.irp.RequestorMode = UserMode;
    record.irp.Tail.Overlay.CurrentStackLocation = &record.stack;
    record.stack.MajorFunction = major;
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
    header.state.store(IrpState::Active, std::memory_order_release);
    return record;
}

// The caller passes the state it saw, since the record may have moved on by the time the text is
// built.
void ReportUsedAfterCompletion(const IrpRecord& record, IrpState state, const char* call) {
    verifier::Report(
        "irp.used-after-completion",
        std::string(call) + " on " + DescribeIrp(record) +
            (state == IrpState::Free || state == IrpState::Released ? ", which was completed and freed"
                                                                     : ", which was completed"));
}

void ReportCancelRoutineAfterCompletion(const IrpRecord& record, const char* call) {
    verifier::Report("irp.used-after-completion",
                     std::string(call) + ": " + DescribeIrp(record) +
                         " has a cancel routine that was set after it was completed");
}

void ReportNotAnIrp(const char* call) {
    verifier::Report("irp.not-an-irp", std::string(call) + " was given a pointer that is not an IRP");
}

bool TryHold(IrpRecord& record) noexcept {
    int holds = record.header.holds.load(std::memory_order_relaxed);
    // A count of zero is never raised again, because the IRP is then being finished. A failed
    // exchange reloads `holds`, so the loop tests the new value: if it drops from 1 to 0
    // meanwhile, the result is false.
    while (holds > 0) {
        if (record.header.holds.compare_exchange_weak(holds, holds + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void Release(IrpRecord& record) {
    // The old value 1 means that this was the last hold. As TryHold refuses from then on,
    // FinishIrp runs once per use.
    if (record.header.holds.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishIrp(record);
}

void FreeIrpBody(IrpRecord& record) noexcept {
    PoisonBody(record);
    // Stored before the claim is dropped: DropClaim may mark the record Free and give it away, and
    // a later store would overwrite its next state.
    record.header.state.store(IrpState::Released, std::memory_order_release);
    g_outstanding.fetch_sub(1, std::memory_order_relaxed);
    DropClaim(record);
}

void DropClaim(IrpRecord& record) noexcept {
    if (record.header.claims.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#if !defined(__SANITIZE_ADDRESS__)
    // With AddressSanitizer the write itself has stopped the run.
    // Every byte compared with the fill, by memcmp against a filled copy: wide compares, not a
    // byte loop, on the completion path.
    // The IRP, its stack location and the guard past it are one run of bytes in the record.
    static_assert(offsetof(IrpRecord, stack) == offsetof(IrpRecord, irp) + sizeof(IRP));
    static_assert(offsetof(IrpRecord, beyond) == offsetof(IrpRecord, stack) + sizeof(IO_STACK_LOCATION));
    static const auto filled = [] {
        std::array<unsigned char, sizeof(IRP) + 2 * sizeof(IO_STACK_LOCATION)> bytes;
        bytes.fill(kFreedIrpByte);
        return bytes;
    }();
    const auto* body = reinterpret_cast<const unsigned char*>(&record.irp);
    if (std::memcmp(body, filled.data(), kStackPointerAt) != 0 ||
        record.irp.Tail.Overlay.CurrentStackLocation != &record.stack ||
        std::memcmp(body + kStackPointerEnd, filled.data(), filled.size() - kStackPointerEnd) != 0) {
        verifier::Report("irp.used-after-completion",
                         DescribeIrp(record) + " was written after it was completed and freed");
    }
#endif
    record.header.state.store(IrpState::Free, std::memory_order_release);
    g_free.Give(record);
}

std::size_t OutstandingIrps() noexcept { return g_outstanding.load(std::memory_order_relaxed); }

std::vector<PendingIrp> PendingIrps(const Completion* waitedOn) {
    std::vector<PendingIrp> pending;
    {
        // Keeps the chunk list from changing or being freed during the walk. The IRPs themselves
        // go on changing state, so the result is a snapshot that may be out of date on return.
        std::lock_guard hold(g_lock);
        for (const auto& chunk : g_chunks) {
            for (std::size_t i = 0; i < kIrpsPerChunk; ++i) {
                const IrpHeader& header = chunk[i].header;
                const IrpState state = header.state.load(std::memory_order_acquire);
                if (state == IrpState::Free || state == IrpState::Released) continue;
                pending.push_back({header.major, header.sequence, header.file,
                                   waitedOn != nullptr && header.requester == waitedOn});
            }
        }
    }
    // Records are reused in any order, so their place in a chunk says nothing about age; sorting
    // by sequence puts the oldest IRP first.
    std::sort(pending.begin(), pending.end(),
              [](const PendingIrp& a, const PendingIrp& b) { return a.sequence < b.sequence; });
    return pending;
}

const char* MajorName(UCHAR major) noexcept {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE:
            return "IRP_MJ_CLOSE";
        case IRP_MJ_READ:
            return "IRP_MJ_READ";
        case IRP_MJ_WRITE:
            return "IRP_MJ_WRITE";
        case IRP_MJ_FLUSH_BUFFERS:
            return "IRP_MJ_FLUSH_BUFFERS";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
        case IRP_MJ_CLEANUP:
            return "IRP_MJ_CLEANUP";
        default:
            return "IRP_MJ_(other)";
    }
}

// Reads the header alone, so it also works on a freed record whose body is poisoned, as the
// reports about use after completion need.
std::string DescribeIrp(const IrpRecord& record) {
    return std::string(MajorName(record.header.major)) + " IRP #" + std::to_string(record.header.sequence) +
           " (use " + std::to_string(record.header.generation) + " of its record)";
}

}  // namespace vesk::nt::io
