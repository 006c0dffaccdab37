// Deliberate races: faulty copies of driver routines, each missing one step that closes a race,
// put in the driver's place. A sweep within the CI seed budget must find each fault, and the seed
// it prints must replay the same failure at the same step in a fresh process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "child_sweep.hpp"
#include "scenarios.hpp"
#include "search.hpp"
#include "vesx.h"

namespace vesk::races {
namespace {

// Seeds a deliberate race may take to be found; CI runs at least this many per scenario.
constexpr std::uint64_t kBudget = 1000;

// The step of DispatchRead that a faulty copy leaves out.
enum class Missing {
    SecondLook,    // the second look at Closing under ReadLock
    Withdraw,      // the withdrawal of a read whose cancel came before its cancel routine was set
    MarkInTime,    // marking the read pending before it is parked: here it is marked afterwards
};

// DispatchRead as the driver has it, with one step left out.
template <Missing kMissing>
NTSTATUS NTAPI FaultyDispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)Stack->FileObject->FsContext;
    if (ReadBooleanNoFence(&Open->Closing) || Stack->Parameters.Read.Length < ETHERNET_HEADER_SIZE) {
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    PendingEnter(Open);
    PMDL SourceMdl = Irp->MdlAddress;
    PVOID VirtualAddress = MmGetMdlVirtualAddress(SourceMdl);
    PMDL Mdl = IoAllocateMdl(VirtualAddress, MmGetMdlByteCount(SourceMdl), FALSE, FALSE, NULL);
    IoBuildPartialMdl(SourceMdl, Mdl, (PCHAR)VirtualAddress + ETHERNET_HEADER_SIZE, 0);
    Mdl->Next = NULL;
    PNDIS_PACKET Packet;
    NDIS_STATUS Status;
    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    NdisAllocatePacket(&Status, &Packet, Open->PacketPool);
    RESERVED(Packet)->Irp = Irp;
    RESERVED(Packet)->Mdl = Mdl;
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);
    NdisChainBufferAtFront(Packet, Mdl);

    KIRQL OldIrql;
    KeAcquireSpinLock(&Open->ReadLock, &OldIrql);
    if (kMissing != Missing::SecondLook && ReadBooleanNoFence(&Open->Closing)) {
        KeReleaseSpinLock(&Open->ReadLock, OldIrql);
        CompleteUnfilledRead(Open, Packet, STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    if (kMissing != Missing::MarkInTime) {
        IoMarkIrpPending(Irp);
        Irp->IoStatus.Status = STATUS_PENDING;
    }
    InsertTailList(&Open->ReadQueue, &RESERVED(Packet)->Link);
    IoSetCancelRoutine(Irp, CancelQueuedRead);
    if (kMissing != Missing::Withdraw && ReadBooleanNoFence(&Irp->Cancel) && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(&RESERVED(Packet)->Link);
        KeReleaseSpinLock(&Open->ReadLock, OldIrql);
        CompleteUnfilledRead(Open, Packet, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&Open->ReadLock, OldIrql);
    if (kMissing == Missing::MarkInTime) {
        IoMarkIrpPending(Irp);  // the read may be completed already
    }
    return STATUS_PENDING;
}

// Gates whose count change and event change are not one step. Their own lock (free, as a zero
// KSPIN_LOCK is) stands in for the driver's module-wide ones.
KSPIN_LOCK g_faultyGateLock = 0;

VOID LockedEnter(POPEN_CONTEXT Open) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&g_faultyGateLock, &OldIrql);
    if (InterlockedIncrement(&Open->PendingCount) == 1) NdisResetEvent(&Open->IdleEvent);
    KeReleaseSpinLock(&g_faultyGateLock, OldIrql);
}

// Sets IdleEvent before the count changes: a closer woken by the set may free the record that the
// decrement then writes.
VOID LeaveSettingTheEventFirst(POPEN_CONTEXT Open) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&g_faultyGateLock, &OldIrql);
    if (ReadNoFence(&Open->PendingCount) == 1) NdisSetEvent(&Open->IdleEvent);
    InterlockedDecrement(&Open->PendingCount);
    KeReleaseSpinLock(&g_faultyGateLock, OldIrql);
}

// Changes the count and the event outside the lock that the driver's enter takes.
VOID LeaveOutsideTheLock(POPEN_CONTEXT Open) {
    if (InterlockedDecrement(&Open->PendingCount) == 0) NdisSetEvent(&Open->IdleEvent);
}

// Takes the hold before the lock that makes the count change and the event change one step: for
// a moment a hold is out while IdleEvent still says the gate is idle, and a close waiting then
// goes ahead and frees the record under it.
VOID EnterCountingOutsideTheLock(POPEN_CONTEXT Open) {
    if (InterlockedIncrement(&Open->PendingCount) == 1) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&g_faultyGateLock, &OldIrql);
        NdisResetEvent(&Open->IdleEvent);
        KeReleaseSpinLock(&g_faultyGateLock, OldIrql);
    }
}

VOID LockedLeave(POPEN_CONTEXT Open) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&g_faultyGateLock, &OldIrql);
    if (InterlockedDecrement(&Open->PendingCount) == 0) NdisSetEvent(&Open->IdleEvent);
    KeReleaseSpinLock(&g_faultyGateLock, OldIrql);
}

// SendComplete as the driver has it, but counting the completion after PoolLock is given back:
// two completions on two processors can each read the old count and one increment is lost.
VOID NTAPI SendCompleteCountingOutsidePoolLock(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet,
                                               NDIS_STATUS Status) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    PIRP Irp = RESERVED(Packet)->Irp;
    PNDIS_BUFFER Buffer;
    NdisUnchainBufferAtFront(Packet, &Buffer);
    NdisFreePacket(Packet);
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);
    STATS_ADD(Open->Stats.SendsCompleted, 1);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

// The receive filter as the driver has it, but copying the station address without ReadLock: a
// change of the address on another processor can leave the copy half old and half new.
BOOLEAN FilterCopyingTheAddressUnlocked(POPEN_CONTEXT Open, const UCHAR* Header) {
    UCHAR StationAddress[ETHERNET_ADDRESS_SIZE];
    RtlCopyMemory(StationAddress, Open->StationAddress, ETHERNET_ADDRESS_SIZE);
    const UCHAR* Destination = Header;
    const UCHAR* Source = Header + ETHERNET_ADDRESS_SIZE;
    if (RtlEqualMemory(Destination, StationAddress, ETHERNET_ADDRESS_SIZE) ||
        RtlEqualMemory(Source, StationAddress, ETHERNET_ADDRESS_SIZE)) {
        return TRUE;
    }
    BOOLEAN Broadcast = TRUE;
    for (ULONG Index = 0; Index < ETHERNET_ADDRESS_SIZE; Index++) {
        if (Destination[Index] != 0xFF) Broadcast = FALSE;
    }
    if (Broadcast) return TRUE;
    return (BOOLEAN)(Destination[0] == GROUP_PREFIX_0 && Destination[1] == GROUP_PREFIX_1 &&
                     Destination[2] == GROUP_PREFIX_2);
}

// ReceiveIndication as the driver has it, with `Filter` for its address filter and `Take` for
// the taking of a parked read (under ReadLock).
template <BOOLEAN (*Filter)(POPEN_CONTEXT, const UCHAR*), PNDIS_PACKET (*Take)(POPEN_CONTEXT)>
NDIS_STATUS NTAPI ReceiveWith(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE MacReceiveContext, PVOID HeaderBuffer,
                              UINT HeaderBufferSize, PVOID LookAheadBuffer, UINT LookaheadBufferSize,
                              UINT PacketSize) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    STATS_INCREMENT(Open->Stats.FramesIndicated);
    if (HeaderBufferSize > ETHERNET_HEADER_SIZE) return NDIS_STATUS_SUCCESS;
    if (HeaderBufferSize < ETHERNET_HEADER_SIZE) return NDIS_STATUS_NOT_ACCEPTED;
    if ((LONG)PacketSize <= 0 || (LONG)LookaheadBufferSize <= 0) return NDIS_STATUS_NOT_ACCEPTED;
    if (!ReadBooleanNoFence(&Open->AcceptAll) && !Filter(Open, (const UCHAR*)HeaderBuffer)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    KeAcquireSpinLockAtDpcLevel(&Open->ReadLock);
    PNDIS_PACKET Packet = Take(Open);
    KeReleaseSpinLockFromDpcLevel(&Open->ReadLock);
    if (Packet == NULL) {
        STATS_INCREMENT(Open->Stats.FramesDropped);
        return NDIS_STATUS_SUCCESS;
    }
    PIRP Irp = RESERVED(Packet)->Irp;
    ULONG Room = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length - ETHERNET_HEADER_SIZE;
    UINT BytesToTransfer = PacketSize < Room ? PacketSize : Room;
    PUCHAR Buffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (Buffer == NULL) {
        CompleteUnfilledRead(Open, Packet, STATUS_INSUFFICIENT_RESOURCES);
        return NDIS_STATUS_SUCCESS;
    }
    RtlCopyMemory(Buffer, HeaderBuffer, HeaderBufferSize);
    NDIS_STATUS Status;
    UINT BytesTransferred = 0;
    if (PacketSize == LookaheadBufferSize) {
        RtlCopyMemory(Buffer + HeaderBufferSize, LookAheadBuffer, BytesToTransfer);
        BytesTransferred = BytesToTransfer;
        Status = NDIS_STATUS_SUCCESS;
    } else {
        NdisTransferData(&Status, READ_SHARED_POINTER(Open->BindingHandle), MacReceiveContext, 0, BytesToTransfer,
                         Packet, &BytesTransferred);
    }
    if (Status != NDIS_STATUS_PENDING) TransferDataComplete(Open, Packet, Status, BytesTransferred);
    return NDIS_STATUS_SUCCESS;
}

// control.cpp's REQUEST_NOT_ISSUED: the type of a held block whose request never went to NDIS.
constexpr NDIS_REQUEST_TYPE kRequestNotIssued = (NDIS_REQUEST_TYPE)3;

// RequestComplete as the driver has it, but giving a control request's block back before its last
// reads of the block: a request admitted on another processor meanwhile takes the block and
// rewrites it, and this completion then reports that request's type and byte count as its own.
VOID NTAPI RequestCompleteGivingTheBlockBackEarly(NDIS_HANDLE ProtocolBindingContext, PNDIS_REQUEST Request,
                                                  NDIS_STATUS Status) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    PREQUEST_BLOCK Block = CONTAINING_RECORD(Request, REQUEST_BLOCK, Request);
    PIRP Irp = Block->Irp;
    if (Irp == NULL) {
        PNDIS_EVENT Event = (PNDIS_EVENT)READ_SHARED_POINTER(Open->UnbindEvent);
        ExInterlockedInsertTailList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
        NdisSetEvent(Event);
        return;
    }
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->MajorFunction == IRP_MJ_CREATE) {
        UINT BytesWritten = Request->DATA.QUERY_INFORMATION.BytesWritten;
        ExInterlockedInsertHeadList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
        FinishOpen(Open, Irp, Status, BytesWritten);
        return;
    }
    ExInterlockedInsertTailList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
    if (Stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && Request->RequestType != kRequestNotIssued) {
        ((POID_BUFFER)Irp->AssociatedIrp.SystemBuffer)->Length = Request->DATA.QUERY_INFORMATION.BytesWritten;
        Irp->IoStatus.Information = Stack->Parameters.DeviceIoControl.InputBufferLength;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

// Takes the oldest parked read without taking back its cancel routine: IoSetCancelRoutine's answer
// is ignored, and a read whose routine IoCancelIrp has already taken is completed by this path
// while the cancel routine is on its way to it.
PNDIS_PACKET TakeIgnoringTheCancelRoutine(POPEN_CONTEXT Open) {
    if (IsListEmpty(&Open->ReadQueue)) return NULL;
    PNDIS_PACKET Packet = CONTAINING_RECORD(RemoveHeadList(&Open->ReadQueue), NDIS_PACKET, ProtocolReserved);
    IoSetCancelRoutine(RESERVED(Packet)->Irp, NULL);
    return Packet;
}

constexpr RECEIVE_HANDLER ReceiveWithUnlockedFilter = ReceiveWith<FilterCopyingTheAddressUnlocked, TakeParkedRead>;
constexpr RECEIVE_HANDLER ReceiveIgnoringTheCancelRoutine = ReceiveWith<AddressFilterAccepts, TakeIgnoringTheCancelRoutine>;

// Sweeps `scenario` in a child until a run fails, then replays that run in another child, and
// expects the replay to fail the same way at the same step.
void ExpectFoundAndReplayed(const Scenario& scenario) {
    PlanOrError planned = PlanFromEnvironment(kBudget);
    ASSERT_TRUE(planned.error.empty()) << planned.error;
    if (!planned.plan.replay) planned.plan.seeds = std::max(planned.plan.seeds, kBudget);

    const ChildReport found = SweepInChild(scenario, planned.plan);
    ASSERT_FALSE(found.ranClean) << "the sweep did not find the fault in " << planned.plan.seeds << " seeds:\n"
                                 << found.output;
    ASSERT_TRUE(found.failure.has_value()) << "the sweep failed without naming its run:\n" << found.output;
    const Failure& failure = *found.failure;
    const std::uint64_t runs = (failure.seed - planned.plan.firstSeed) * planned.plan.strategies.size() +
                               (failure.strategy == planned.plan.strategies.front() ? 1 : 2);
    std::printf("found in run %llu: seed %llu, %s, step %llu: %s\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(failure.seed), nt::sched::StrategyName(failure.strategy),
                static_cast<unsigned long long>(failure.step), failure.what.c_str());
    if (!found.stopReport.empty()) {
        const std::size_t from = found.output.find(found.stopReport);
        const std::size_t to = found.output.find("vesk sweep: FAILED", from);
        std::printf("%s", found.output.substr(from, to - from).c_str());
    }

    const ChildReport replayed = ReplayInChild(scenario, failure);
    ASSERT_FALSE(replayed.ranClean) << "the replay of seed " << failure.seed << " passed:\n" << replayed.output;
    ASSERT_TRUE(replayed.failure.has_value()) << replayed.output;
    EXPECT_EQ(replayed.failure->seed, failure.seed);
    EXPECT_EQ(replayed.failure->strategy, failure.strategy);
    EXPECT_EQ(replayed.failure->step, failure.step) << "the replay took another schedule";
    EXPECT_EQ(replayed.failure->what, failure.what);
    EXPECT_EQ(replayed.stopReport, found.stopReport);
}

TEST(DeliberateRaces, AReadWithoutTheSecondLookAtClosingIsFoundAndReplayed) {
    // Parked after cleanup's flush found the queue empty, the read holds the gate that cleanup
    // waits for: the close hangs unless a frame happens to fill the read.
    ExpectFoundAndReplayed(
        WithDispatch(CloseWhileBusyScenario(), IRP_MJ_READ, FaultyDispatchRead<Missing::SecondLook>));
}

TEST(DeliberateRaces, AReadThatIgnoresAnEarlyCancelIsFoundAndReplayed) {
    ExpectFoundAndReplayed(
        WithDispatch(CancelBeforeRoutineScenario(), IRP_MJ_READ, FaultyDispatchRead<Missing::Withdraw>));
}

TEST(DeliberateRaces, AReadMarkedPendingOnlyAfterItIsParkedIsFoundAndReplayed) {
    // A frame on another processor may fill and complete the read between its parking and the
    // late mark: the verifier reports the use of a completed request, and the report names the run.
    ExpectFoundAndReplayed(
        WithDispatch(CloseWhileBusyScenario(), IRP_MJ_READ, FaultyDispatchRead<Missing::MarkInTime>));
}

TEST(DeliberateRaces, AGateLeaveThatSetsTheEventBeforeTheCountChangesIsFoundAndReplayed) {
    ExpectFoundAndReplayed(GateScenario({LockedEnter, LeaveSettingTheEventFirst}));
}

TEST(DeliberateRaces, AGateLeaveOutsideTheOneStepLockIsFoundAndReplayed) {
    ExpectFoundAndReplayed(GateScenario({PendingEnter, LeaveOutsideTheLock}));
}

TEST(DeliberateRaces, AGateEnterThatCountsBeforeItsLockIsFoundAndReplayed) {
    // The watch sees a hold out with IdleEvent signalled at the first step after the increment.
    ExpectFoundAndReplayed(GateScenario({EnterCountingOutsideTheLock, LockedLeave}));
}

TEST(DeliberateRaces, ASendCompletionCountedOutsidePoolLockIsFoundAndReplayed) {
    ExpectFoundAndReplayed(
        WithProtocolHandlers(ConcurrentSendCompletionsScenario(), nullptr, SendCompleteCountingOutsidePoolLock));
}

TEST(DeliberateRaces, AFilterCopyingTheStationAddressWithoutReadLockIsFoundAndReplayed) {
    ExpectFoundAndReplayed(WithProtocolHandlers(StationAddressScenario(), ReceiveWithUnlockedFilter, nullptr));
}

TEST(DeliberateRaces, ARequestBlockGivenBackBeforeItsLastReadIsFoundAndReplayed) {
    // Every other block is held, so the request admitted next always takes the one given back.
    ExpectFoundAndReplayed(
        WithProtocolHandlers(RequestBlockReuseScenario(), nullptr, nullptr, RequestCompleteGivingTheBlockBackEarly));
}

TEST(DeliberateRaces, AReceiveThatTakesAReadWithoutItsCancelRoutineIsFoundAndReplayed) {
    // A frame completes the read while IoCancelIrp has taken its routine and the routine has yet
    // to look at the IRP: the routine reads the freed IRP.
    ExpectFoundAndReplayed(WithProtocolHandlers(CancelWhileTakenScenario(), ReceiveIgnoringTheCancelRoutine, nullptr));
}

// The systematic search finds each planted fault on its first search, with no seed, at the
// smallest bound k that can show it at its choice bound c: the search at k - 1 passes, every
// schedule within k is searched until one fails, and the same bounds find it with the reduction
// off (on in the first search). The schedule it prints replays the failure at the same step.
// A fault that only a sanitizer or a deadly signal stops (the receive that takes a read without its
// cancel routine) has no row: a systematic run knows its schedule only as it goes, so such a stop
// prints none to replay. The sweep above finds it, and a k = 1 search of its scenario reaches it.
struct Planted {
    const char* name;
    Scenario scenario;
    unsigned bound;  // the smallest k whose search finds it, at `choices`
    unsigned choices = nt::sched::kNoChoiceBound;
};

std::vector<Planted> PlantedRaces() {
    return {
        {"read that ignores an early cancel",
         WithDispatch(CancelBeforeRoutineScenario(), IRP_MJ_READ, FaultyDispatchRead<Missing::Withdraw>), 1},
        {"gate leave setting the event first", GateScenario({LockedEnter, LeaveSettingTheEventFirst}), 1},
        {"gate leave outside the lock", GateScenario({PendingEnter, LeaveOutsideTheLock}), 0},
        {"gate enter counting before its lock", GateScenario({EnterCountingOutsideTheLock, LockedLeave}), 0},
        {"send counted outside PoolLock",
         WithProtocolHandlers(ConcurrentSendCompletionsScenario(), nullptr, SendCompleteCountingOutsidePoolLock), 1},
        {"filter copying the station address without ReadLock",
         WithProtocolHandlers(StationAddressScenario(), ReceiveWithUnlockedFilter, nullptr), 1},
        {"request block given back before its last read",
         WithProtocolHandlers(RequestBlockReuseScenario(), nullptr, nullptr, RequestCompleteGivingTheBlockBackEarly), 1},
        // k = 1 passes with every choice bound (107,963 schedules with every combination); k = 2
        // with one choice finds both.
        {"read without the second look at Closing",
         WithDispatch(CloseWhileBusyScenario(), IRP_MJ_READ, FaultyDispatchRead<Missing::SecondLook>), 2, 1},
        {"read marked pending after it is parked",
         WithDispatch(CloseWhileBusyScenario(), IRP_MJ_READ, FaultyDispatchRead<Missing::MarkInTime>), 2, 1},
    };
}

SearchPlan PlanAt(unsigned bound, unsigned choices, bool reduce) {
    SearchPlan plan;
    plan.bound = bound;
    plan.choices = choices;
    plan.reduce = reduce;
    return plan;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

class SystematicSearch : public testing::TestWithParam<std::size_t> {};

TEST_P(SystematicSearch, FindsThePlantedFaultAtTheSmallestBoundThatShowsIt) {
    const Planted planted = PlantedRaces()[GetParam()];
    SCOPED_TRACE(planted.name);
    // A k = 2 search runs some 20 s in the optimised build and minutes under a sanitizer; the
    // faults it finds are reported by the verifier and the scheduler, which every build has.
    if (planted.bound >= 2 && kSanitizedBuild) GTEST_SKIP() << "k = 2 searches run in the optimised build";
    if (planted.bound > 0) {
        const ChildReport below = SearchInChild(planted.scenario, PlanAt(planted.bound - 1, planted.choices, true));
        EXPECT_TRUE(below.ranClean) << "found below its bound:\n" << below.output;
    }
    const ChildReport found = SearchInChild(planted.scenario, PlanAt(planted.bound, planted.choices, true));
    ASSERT_FALSE(found.ranClean) << "not found at k=" << planted.bound << ":\n" << found.output;
    ASSERT_TRUE(found.failure.has_value()) << found.output;
    // A report that stops the run (a deadlock, the verifier) ends the child before its search line.
    if (const std::size_t at = found.output.rfind("vesk search:"); at != std::string::npos) {
        std::printf("%s: %s", planted.name, found.output.substr(at).c_str());
    }

    const ChildReport unreduced = SearchInChild(planted.scenario, PlanAt(planted.bound, planted.choices, false));
    EXPECT_FALSE(unreduced.ranClean) << "the unreduced search did not find it:\n" << unreduced.output;
    if (const std::size_t at = unreduced.output.rfind("vesk search:"); at != std::string::npos) {
        std::printf("%s, unreduced: %s", planted.name, unreduced.output.substr(at).c_str());
    }

    SearchPlan replay = PlanAt(planted.bound, planted.choices, true);
    replay.replay = found.failure->schedule;
    const ChildReport replayed = SearchInChild(planted.scenario, replay);
    ASSERT_TRUE(replayed.failure.has_value()) << "the replay passed:\n" << replayed.output;
    EXPECT_EQ(replayed.failure->step, found.failure->step) << "the replay took another schedule";
    EXPECT_EQ(replayed.failure->what, found.failure->what);
    EXPECT_EQ(replayed.stopReport, found.stopReport);
}

INSTANTIATE_TEST_SUITE_P(DeliberateRaces, SystematicSearch, testing::Range<std::size_t>(0, PlantedRaces().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (const char* c = PlantedRaces()[info.param].name; *c != 0; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

}  // namespace
}  // namespace vesk::races
