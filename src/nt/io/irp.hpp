// IRPs: records of a header that only the I/O manager touches and the IRP with its one stack
// location that the driver sees. Records come from a first-in first-out free list and are never
// returned to the heap while a machine runs.
//
// Lifetime, as on NT: a new IRP carries one hold, its completion's; a canceller holds it only until
// it has taken the cancel routine, not while the routine runs. When the last hold goes the IRP is
// finished - buffers copied back and freed, file reference dropped, requester woken - and its body
// (the IRP and stack location the driver sees) is freed: poisoned for AddressSanitizer and filled
// with kFreedIrpByte. Completion moves the current stack location past the one location, as NT's
// does, onto a guard that is always poisoned. The free can happen on another processor while the
// dispatch routine that pended the IRP, or a cancel routine, is still running, so the checks
// of what the dispatch routine returns read only the header, which is kept - with everything they
// need recorded at completion - until the dispatch call has returned too (`claims`).
#pragma once

#include <ntddk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::nt::io {

struct FileRecord;
struct DeviceRecord;
class Completion;

enum class IrpState : std::uint8_t {
    Free,        // on the free list
    Active,      // built, not yet completed
    Completing,  // IoCompleteRequest running
    Completed,   // completed; waiting for its last hold
    Released,    // finished and its body freed; the record waits for its dispatch call to return
};

// What a freed IRP body holds, so that a late write shows in builds without AddressSanitizer.
inline constexpr unsigned char kFreedIrpByte = 0xD1;

// How the caller's buffers reach the driver.
enum class Transfer : std::uint8_t { None, Direct, Buffered, Neither };

struct IrpHeader {
    std::uint32_t magic;
    std::atomic<IrpState> state;
    std::atomic<int> holds;
    std::atomic<int> claims;  // one for the body until it is freed, one for the dispatch call
    std::atomic<bool> markedPending;  // SL_PENDING_RETURNED was set at completion
    std::uint32_t generation;         // counts the record's uses
    std::uint64_t sequence;           // order of issue, machine-wide

    // Set when the IRP is built; unchanged until it is freed.
    UCHAR major;
    FileRecord* file;
    bool holdsFileReference;  // every IRP but IRP_MJ_CLOSE
    DeviceRecord* device;
    Completion* requester;
    Transfer transfer;
    unsigned char* systemBuffer;  // owned; new[]
    bool copiesBack;              // buffered output: on a non-error completion the first
    void* copyBackTo;             // Information bytes of the system buffer go to the caller's
    ULONG copyBackLimit;          // buffer, which is this long

    // Written by the completer before `state` becomes Completed.
    NTSTATUS completedStatus;
    ULONG_PTR completedInformation;
    // The IRP and its stack location as they were at completion, one after the other as in the
    // record (the Cancel fields of the IRP are not kept).
    unsigned char atCompletion[sizeof(IRP) + sizeof(IO_STACK_LOCATION)];

    struct IrpRecord* nextFree;  // guarded by the free list's lock
    std::uint8_t freeShard;      // the free-list shard this record was made for
    struct IrpRecord* fileNext;  // guarded by the file's lock
    struct IrpRecord* filePrev;
};

struct IrpRecord {
    IrpHeader header;
    IRP irp;
    IO_STACK_LOCATION stack;
    // Where the current stack location points once the IRP is completed: past its one location.
    // Never the driver's: always poisoned and filled with kFreedIrpByte.
    IO_STACK_LOCATION beyond;
};

// A fresh IRP for `major` with its stack location, one hold, both claims and no file. Never fails.
IrpRecord& AllocateIrp(UCHAR major);

// What every IRP record's header starts with.
inline constexpr std::uint32_t kIrpMagic = 0x50524976;  // "vIRP"

// The record of an IRP pointer, without checks.
inline IrpRecord& RecordOf(PIRP irp) noexcept {
    return *reinterpret_cast<IrpRecord*>(reinterpret_cast<char*>(irp) - offsetof(IrpRecord, irp));
}
// Whether `irp` points into an IRP record (nothing else is checked).
inline bool IsIrp(PIRP irp) noexcept { return irp != nullptr && RecordOf(irp).header.magic == kIrpMagic; }
void ReportUsedAfterCompletion(const IrpRecord& record, IrpState state, const char* call);
// Reports "irp.used-after-completion": `call` found a cancel routine set on the completed IRP.
void ReportCancelRoutineAfterCompletion(const IrpRecord& record, const char* call);
// Reports "irp.not-an-irp" for `call`.
void ReportNotAnIrp(const char* call);
// The record of an IRP the caller may still use (built and not completed), or null after
// reporting "irp.not-an-irp" or "irp.used-after-completion" for `call`.
inline IrpRecord* ActiveIrp(PIRP irp, const char* call) {
    if (!IsIrp(irp)) [[unlikely]] {
        ReportNotAnIrp(call);
        return nullptr;
    }
    IrpRecord& record = RecordOf(irp);
    const IrpState state = record.header.state.load(std::memory_order_acquire);
    if (state == IrpState::Active) [[likely]] return &record;
    ReportUsedAfterCompletion(record, state, call);
    return nullptr;
}

// Adds a hold unless the IRP is already on its way to the free list.
bool TryHold(IrpRecord& record) noexcept;
// Drops a hold; the last one finishes the IRP and frees its body (irp_complete.cpp).
void Release(IrpRecord& record);
void FinishIrp(IrpRecord& record);
// Ends an IRP that never reached the driver (its buffers could not be set up) with `status`.
void CompleteWithoutDriver(IrpRecord& record, NTSTATUS status);
// Frees a finished IRP's body and drops the body's claim.
void FreeIrpBody(IrpRecord& record) noexcept;
// Drops a claim on the record; the last one puts it back on the free list, after checking (in
// builds without AddressSanitizer) that nothing wrote into the freed body.
void DropClaim(IrpRecord& record) noexcept;

std::size_t OutstandingIrps() noexcept;

// An IRP not yet finished, as a report of what is still pending names it.
struct PendingIrp {
    UCHAR major = 0;
    std::uint64_t sequence = 0;
    const FileRecord* file = nullptr;  // only compared: the file may be gone by the time it is read
    bool waitedOn = false;             // its requester is the Completion asked about
};
// Every IRP built and not yet finished, oldest first.
std::vector<PendingIrp> PendingIrps(const Completion* waitedOn);
const char* MajorName(UCHAR major) noexcept;
std::string DescribeIrp(const IrpRecord& record);

}  // namespace vesk::nt::io
