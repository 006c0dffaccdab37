#include "life.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "ndis/control.hpp"
#include "ndis/standard_oids.hpp"
#include "nt/sched/sched.hpp"
#include "vesx.h"

namespace vesk::faults_test {
namespace {

using adapters::Op;

constexpr std::size_t kHeader = ETHERNET_HEADER_SIZE;
// The first byte, 0x02, marks a locally administered address and leaves the multicast bit clear,
// as a source address must.
constexpr std::uint8_t kSource[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A broadcast frame with `dataLength` data bytes, each made from `tag` and its place.
std::vector<std::uint8_t> Frame(std::size_t dataLength, std::uint8_t tag) {
    // Filling with 0xFF makes bytes 0 to 5 the broadcast destination; the source, the type and the
    // data then overwrite the rest.
    std::vector<std::uint8_t> frame(kHeader + dataLength, 0xFF);
    std::memcpy(frame.data() + 6, kSource, 6);
    // EtherType 0x88B5 is reserved for local experiments, so the frame belongs to no real
    // protocol.
    frame[12] = 0x88;
    frame[13] = 0xB5;
    // The cast wraps the value at 256. Tag 1 gives 1, 4, 7 and so on, and since 3 and 256 share no
    // factor the pattern repeats only after 256 bytes, so data copied to a shifted place does not
    // compare equal.
    for (std::size_t i = 0; i < dataLength; ++i) frame[kHeader + i] = static_cast<std::uint8_t>(tag + 3 * i);
    return frame;
}

std::size_t DriverBlocks() { return testbench::driver::PoolBlocksInUse(); }

// Counts over the adapter's whole record, not over one step; Hit relies on that to find the step
// in which the planned occurrence came.
std::size_t Operations(const adapters::ScriptedAdapter& adapter, Op op) {
    switch (op) {
        case Op::Open: return adapter.Opens().size();
        case Op::Close: return adapter.Closes().size();
        case Op::Send: return adapter.Sent().size();
        case Op::Request: return adapter.Oids().size();
        case Op::Reset: return adapter.Resets().size();
        case Op::Transfer: return adapter.Transfers().size();
    }
    return 0;
}

// Finishes, with kOperationFailure, whatever pends at the adapter: only the failing operation is
// planned to pend. Runs until destroyed.
class PendCompleter {
public:
    explicit PendCompleter(adapters::ScriptedAdapter& adapter)
        : adapter_(adapter), thread_(nt::sched::Spawn("pend-completer", [this] { Loop(); })) {}
    // The loop looks at stop_ between operations, so a completion under way is finished before the
    // join returns. The join must come before the members go, because the thread uses them.
    ~PendCompleter() {
        stop_.store(true);
        nt::sched::Join(thread_);
    }
    // The thread holds `this`, so a copy would leave it working on the original object.
    PendCompleter(const PendCompleter&) = delete;
    PendCompleter& operator=(const PendCompleter&) = delete;

private:
    // Each pass finishes at most one operation and then looks again from the top.
    void Loop() {
        while (!stop_.load()) {
            // Stays true when nothing pends, so an idle pass is not reported as a failed
            // completion.
            bool finished = true;
            if (adapter_.Pending(Op::Open) != 0) {
                finished = adapter_.CompleteOpen(kOperationFailure, 1).ok();
            } else if (adapter_.Pending(Op::Close) != 0) {
                finished = adapter_.CompleteClose(kOperationFailure, 1).ok();
            } else if (adapter_.Pending(Op::Send) != 0) {
                finished = adapter_.CompleteSend(kOperationFailure, 1).ok();
            } else if (adapter_.Pending(Op::Request) != 0) {
                finished = adapter_.CompleteRequest(kOperationFailure, 1).ok();
            } else if (adapter_.Pending(Op::Reset) != 0) {
                finished = adapter_.CompleteReset(kOperationFailure, 1).ok();
            } else if (adapter_.Pending(Op::Transfer) != 0) {
                finished = adapter_.CompleteTransfer(kOperationFailure, std::nullopt, 1).ok();
            } else {
                nt::sched::Spin(&stop_);
            }
            EXPECT_TRUE(finished) << "a pended operation could not be finished";
        }
    }

    adapters::ScriptedAdapter& adapter_;
    std::atomic<bool> stop_{false};
    // Declared last because members are initialised in this order, and the thread may read
    // adapter_ and stop_ as soon as it starts.
    std::thread thread_;
};

class Life {
public:
    Life(testbench::Bench& bench, const InjectedFault& fault)
        : bench_(bench), adapter_(bench.Adapter()), fault_(fault) {}

    // The failure is armed and the completer started before the open, since the open's own
    // operations may be the ones that fail or pend. The completer lives until the function
    // returns, so it also serves the close.
    LifeOutcome Run() {
        Plan();
        PendCompleter completer(adapter_);
        if (!Open()) return outcome_;
        SetFilter();
        // No step has touched model_ yet, so this asks for a structure of zeros: setting the
        // filter must not count as traffic, even when it had to be repeated.
        EXPECT_EQ(std::memcmp(&Statistics(), &model_, sizeof model_), 0) << "a new handle's counters";

        // With a 14-byte header the buffer has 114 bytes and the frame 74, so the frame's size
        // decides how much the read reports.
        std::vector<std::uint8_t> shortBuffer(kHeader + 100);
        client::Overlapped shortRead;
        ParkRead(shortBuffer, shortRead, "park a read for a short frame");
        Deliver(Frame(60, 1), shortRead, shortBuffer, "a short frame, copied from the lookahead");

        std::vector<std::uint8_t> longBuffer(kHeader + 1000);
        client::Overlapped longRead;
        ParkRead(longBuffer, longRead, "park a read for a long frame");
        // The frame has 614 bytes for a buffer of 1014. This is the delivery in which a planned
        // transfer failure shows.
        Deliver(Frame(600, 2), longRead, longBuffer, "a long frame, moved by a transfer");

        // 46 data bytes and the header make 60, the smallest Ethernet frame without its checksum.
        Write(Frame(46, 3));
        Requests();
        CheckStatistics("the counters after reads, a write and requests");
        Reset();
        CancelledRead();
        Close();
        return outcome_;
    }

private:
    // The state just before a step: the first two fields let Hit place the failure, the last two
    // let ExpectNothingTaken find leftovers.
    struct Before {
        unsigned injected = 0;
        std::size_t operations = 0;
        std::size_t blocks = 0;
        std::size_t mdls = 0;
    };

    // The one-shot plans that make the chosen operation fail; those before it go as usual.
    void Plan() {
        if (fault_.kind == InjectedFault::Kind::Allocation) {
            nt::faults::FailCallSite(InBench(fault_.site, bench_), fault_.occurrence);
        } else if (fault_.kind == InjectedFault::Kind::Operation) {
            for (unsigned i = 1; i < fault_.occurrence; ++i) adapter_.PlanNext(fault_.op, adapters::Plan{});
            adapters::Plan failing;
            failing.finish = fault_.finish;
            failing.status = kOperationFailure;
            failing.cpu = 1;
            adapter_.PlanNext(fault_.op, failing);
        }
    }

    Before Snapshot() const {
        // The operation count stays 0 for other kinds of fault, where fault_.op has no meaning.
        return {nt::faults::InjectedCount(),
                fault_.kind == InjectedFault::Kind::Operation ? Operations(adapter_, fault_.op) : 0, DriverBlocks(),
                testbench::Outstanding().mdls};
    }

    // Whether the injected failure happened since `before`; the first time it does, `step` is
    // where.
    bool Hit(const Before& before, const char* step) {
        bool hit = false;
        if (fault_.kind == InjectedFault::Kind::Allocation) {
            // Compared with the snapshot and not with zero, so that a failure in an earlier step
            // is not taken for one in this step.
            hit = nt::faults::InjectedCount() > before.injected;
        } else if (fault_.kind == InjectedFault::Kind::Operation) {
            // The count must cross the planned occurrence during the step. For occurrence 2, a
            // step that takes it from 1 to 2, or from 0 to 3, is hit; a later one that starts at 2
            // is not.
            hit = before.operations < fault_.occurrence && Operations(adapter_, fault_.op) >= fault_.occurrence;
        }
        if (hit && !outcome_.injected) {
            outcome_.injected = true;
            outcome_.step = step;
        }
        return hit;
    }

    // A step refused for want of a resource took nothing and left nothing.
    void ExpectNothingTaken(const Before& before) {
        // Measured against the snapshot because the open handle legitimately holds memory of its
        // own at this point.
        EXPECT_EQ(DriverBlocks(), before.blocks) << "pool blocks left by the refused step";
        EXPECT_EQ(testbench::Outstanding().mdls, before.mdls) << "MDLs left by the refused step";
    }

    bool Open() {
        // The failure strikes once, so a first attempt that it hits is followed by one that must
        // succeed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Before before = Snapshot();
            auto opened = bench_.OpenHandle();
            // The open makes a request of its own, so the first planned request failure lands here
            // and not in the packet filter step.
            const bool sizeQuery = fault_.kind == InjectedFault::Kind::Operation && fault_.op == Op::Request;
            // Hit is called first so that the outcome is recorded for the size query too, although
            // that case goes on to the success checks below.
            if (Hit(before, sizeQuery ? "the open's size query" : "open") && !sizeQuery) {
                const NTSTATUS expected = fault_.kind == InjectedFault::Kind::Allocation ? STATUS_INSUFFICIENT_RESOURCES
                                                                                      : kOperationFailure;
                EXPECT_EQ(opened.Status(), expected) << "a failed open";
                EXPECT_EQ(DriverBlocks(), 0u) << "a failed open leaves the driver's memory";
                EXPECT_EQ(ndis::AllocatedPacketPools(), 0u) << "a failed open leaves its packet pool";
                EXPECT_EQ(ndis::OpenBindings(), 0u) << "a failed open leaves a binding";
                continue;  // the device must open again once the failure has passed
            }
            // A failed size query leaves the open to succeed, with the 802.3 size.
            EXPECT_EQ(opened.Status(), STATUS_SUCCESS) << "open";
            // No later step can run without a handle, so the life ends here; the expectation above
            // has already reported why.
            if (!opened.Ok()) return false;
            client_ = testbench::VeskClient(opened.Value());
            return true;
        }
        return false;
    }

    void SetFilter() {
        const Before before = Snapshot();
        const NTSTATUS status = client_.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS);
        if (Hit(before, "packet filter")) {
            EXPECT_EQ(status, kOperationFailure) << "a failed packet-filter request";
            // The planned failure is used up, so this call must succeed; it also gives the later
            // deliveries the filter they run under.
            EXPECT_EQ(client_.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS) << "the filter again";
            return;
        }
        EXPECT_EQ(status, STATUS_SUCCESS) << "packet filter";
    }

    // The caller owns the buffer and the read, and must keep both alive until the read is done. A
    // refused read is already finished, so the second attempt can use the same object.
    void ParkRead(std::vector<std::uint8_t>& buffer, client::Overlapped& read, const char* step) {
        SCOPED_TRACE(step);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Before before = Snapshot();
            const NTSTATUS status = client_.ReadAsync(buffer, read);
            if (Hit(before, step)) {
                // An MDL or a packet could not be had: refused at once, holding nothing.
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                // Asked without waiting first: a refused read has to be complete by the time the
                // call returns.
                EXPECT_TRUE(read.Done());
                EXPECT_EQ(read.Result().status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(read.Result().information, 0u);
                ExpectNothingTaken(before);
                continue;  // the next read must be parked
            }
            EXPECT_EQ(status, STATUS_PENDING) << "a read is parked";
            return;
        }
    }

    // Expects a read already parked on this same buffer by ParkRead; otherwise the wait below has
    // nothing to finish it.
    void Deliver(const std::vector<std::uint8_t>& frame, client::Overlapped& read,
                 const std::vector<std::uint8_t>& buffer, const char* step) {
        SCOPED_TRACE(step);
        const Before before = Snapshot();
        auto reached = adapter_.IndicateAndWait(frame);
        EXPECT_TRUE(reached.ok() && reached.value() == 1u) << "the frame reaches the binding";
        const client::IoStatus result = read.Wait();
        // Added before the outcome is looked at, because the frame counts as indicated even when
        // its delivery fails.
        ++model_.FramesIndicated;
        if (Hit(before, step)) {
            if (fault_.kind == InjectedFault::Kind::Allocation) {
                // The read buffer could not be mapped: nothing delivered, no counter but the first.
                EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(result.information, 0u);
            } else {
                // A failed transfer is reported and counted like a successful one, with 0 bytes.
                EXPECT_EQ(result.status, kOperationFailure);
                // The header plus 0 transferred bytes: 14 of the long frame's 614, and
                // BytesReceived grows by the same 14.
                EXPECT_EQ(result.information, kHeader);
                ++model_.ReadsCompleted;
                model_.BytesReceived += kHeader;
            }
            return;
        }
        // A read reports no more than its buffer holds. Both frames of this life fit, giving 74
        // and 614.
        const std::size_t filled = std::min(frame.size(), buffer.size());
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, filled);
        EXPECT_EQ(std::memcmp(buffer.data(), frame.data(), filled), 0) << "the read holds the frame";
        ++model_.ReadsCompleted;
        model_.BytesReceived += static_cast<ULONG>(filled);
    }

    // Only a write refused for want of a packet is tried again; one whose send failed was issued
    // and is final.
    void Write(const std::vector<std::uint8_t>& frame) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Before before = Snapshot();
            const client::IoStatus result = client_.Write(frame);
            const bool hit = Hit(before, "write");
            if (hit && fault_.kind == InjectedFault::Kind::Allocation) {
                // No packet: refused at once, nothing counted.
                EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL) << "a write without a packet";
                ExpectNothingTaken(before);
                continue;
            }
            EXPECT_EQ(result.status, hit ? kOperationFailure : STATUS_SUCCESS) << "write";
            // Zero on success as well: a write does not report how many bytes it sent.
            EXPECT_EQ(result.information, 0u) << "write";
            // A failed send counts just like a good one: this 60-byte frame adds 60 bytes, one
            // send issued and one completed. A refused attempt has left through the continue
            // above, so its retry is not counted twice.
            model_.BytesSent += static_cast<ULONG>(frame.size());
            ++model_.SendsIssued;
            ++model_.SendsCompleted;
            return;
        }
    }

    void Requests() {
        Before before = Snapshot();
        const auto speed = client_.QueryOid(OID_GEN_LINK_SPEED, 4);
        if (Hit(before, "query")) {
            EXPECT_EQ(speed.io.status, kOperationFailure) << "a failed query";
        } else {
            EXPECT_EQ(speed.io.status, STATUS_SUCCESS) << "query";
            ULONG value = 0;
            // Copied out because the reply is plain bytes, with no promise of being aligned for a
            // ULONG.
            std::memcpy(&value, speed.data.data(), 4);
            // The OID counts in units of 100 bits per second, so this is 100 Mbit/s.
            EXPECT_EQ(value, 1'000'000u) << "the link speed";
            EXPECT_EQ(speed.length, 4u) << "the bytes the query wrote";
        }
        // A fresh snapshot keeps a failure that hit the query from being expected of the set as
        // well.
        before = Snapshot();
        const std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
        const auto set = client_.SetOid(OID_802_3_MULTICAST_LIST, group);
        EXPECT_EQ(set.io.status, Hit(before, "set") ? kOperationFailure : STATUS_SUCCESS) << "set";
    }

    // The result is kept in a member so that the reference stays valid after the return; the next
    // call overwrites it.
    const OPEN_STATISTICS& Statistics() {
        statistics_ = client_.Statistics();
        return statistics_;
    }

    // Compares field by field, so that a mismatch names the counter that is off.
    void CheckStatistics(const char* when) {
        SCOPED_TRACE(when);
        const OPEN_STATISTICS got = Statistics();
        EXPECT_EQ(got.BytesSent, model_.BytesSent);
        EXPECT_EQ(got.SendsIssued, model_.SendsIssued);
        EXPECT_EQ(got.SendsCompleted, model_.SendsCompleted);
        EXPECT_EQ(got.FramesIndicated, model_.FramesIndicated);
        // No step raises this in the model, so a life must drop no frame at all, whatever failed
        // in it.
        EXPECT_EQ(got.FramesDropped, model_.FramesDropped);
        EXPECT_EQ(got.BytesReceived, model_.BytesReceived);
        EXPECT_EQ(got.ReadsCompleted, model_.ReadsCompleted);
    }

    void Reset() {
        const Before before = Snapshot();
        // A failed reset is not reported.
        EXPECT_EQ(client_.Reset(), STATUS_SUCCESS) << "reset";
        // The result is not needed here, but the call is: it records that the failure happened,
        // and in which step.
        Hit(before, "reset");
    }

    void CancelledRead() {
        std::vector<std::uint8_t> buffer(kHeader + 64);
        client::Overlapped read;
        ParkRead(buffer, read, "park a read to cancel");
        // ParkRead has dealt with any refusal by now, so there is a pending read to cancel.
        EXPECT_EQ(client_.CancelIo(), STATUS_SUCCESS);
        const client::IoStatus result = read.Wait();
        EXPECT_EQ(result.status, STATUS_CANCELLED) << "the cancelled read";
        EXPECT_EQ(result.information, 0u) << "the cancelled read";
        // Neither the reset nor the cancelled read adds to the model, so the totals must be those
        // checked before the reset.
        CheckStatistics("the counters after a cancelled read");
    }

    void Close() {
        std::vector<std::uint8_t> buffer(kHeader + 64);
        client::Overlapped read;
        ParkRead(buffer, read, "park a read for the close to flush");
        // Taken after the read is parked, so that a failure in the parking is not put down to the
        // close.
        const Before before = Snapshot();
        EXPECT_EQ(client_.Close(), STATUS_SUCCESS) << "close";
        // The checks for zero below mean something only when the driver's closes have run to their
        // end.
        testbench::WaitForCloses();
        Hit(before, "close");
        const client::IoStatus result = read.Wait();
        EXPECT_EQ(result.status, STATUS_CANCELLED) << "the read the close flushed";
        EXPECT_EQ(result.information, 0u) << "the read the close flushed";
        // Whatever failed on the way, the handle is gone and took everything with it.
        EXPECT_EQ(DriverBlocks(), 0u) << "the driver's memory after the close";
        EXPECT_EQ(ndis::AllocatedPacketPools(), 0u) << "packet pools after the close";
        EXPECT_EQ(ndis::OpenBindings(), 0u) << "bindings after the close";
        // Exactly one, wherever the failure fell: a failed open must not add a close, and a failed
        // close must not be repeated.
        EXPECT_EQ(adapter_.Closes().size(), 1u) << "the binding was closed";
    }

    testbench::Bench& bench_;
    adapters::ScriptedAdapter& adapter_;
    const InjectedFault& fault_;
    testbench::VeskClient client_;
    // What the driver's counters should read, kept up to date by the steps that move data.
    OPEN_STATISTICS model_{};
    OPEN_STATISTICS statistics_{};
    LifeOutcome outcome_;
};

struct Routine {
    const char* name;
    const void* start;
};

}  // namespace

std::string InjectedFault::Name() const {
    switch (kind) {
        case Kind::None:
            return "no fault";
        case Kind::Allocation:
            return std::string(nt::faults::SiteName(site.site)) + " in " + RoutineOf(site.caller) + ", call " +
                   std::to_string(occurrence);
        case Kind::Operation: {
            const char* how = finish == ndis::Finish::Now ? "at once" : finish == ndis::Finish::Pend ? "pended" : "before return";
            return std::string(adapters::OpName(op)) + " " + std::to_string(occurrence) + " failing " + how;
        }
    }
    // Reached only by a kind outside the enumeration.
    return "?";
}

LifeOutcome LiveWith(testbench::Bench& bench, const InjectedFault& fault) {
    Life life(bench, fault);
    const LifeOutcome outcome = life.Run();
    // An allocation failure planned for a call the life never made is still armed here and would
    // strike the next life. Adapter plans need no such step, as they were given to this bench's
    // own adapter.
    nt::faults::Clear();
    return outcome;
}

namespace {

// An image offset is well below this; an address of the stand-in's own code is well above.
constexpr std::uintptr_t kImageOffsetLimit = 1u << 20;

}  // namespace

nt::faults::CallSite Portable(const nt::faults::CallSite& site, const testbench::Bench& bench) {
    const auto range = bench.DriverImageRange();
    if (!range) return site;
    if (!range->Holds(site.caller)) return {site.site, reinterpret_cast<const void*>(~std::uintptr_t{0})};
    return {site.site, reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(site.caller) - range->base)};
}

nt::faults::CallSite InBench(const nt::faults::CallSite& portable, const testbench::Bench& bench) {
    const auto range = bench.DriverImageRange();
    if (!range) return portable;
    return {portable.site, reinterpret_cast<const void*>(range->base + reinterpret_cast<std::uintptr_t>(portable.caller))};
}

std::string RoutineOf(const void* caller) {
    if (!testbench::DriverImagePath({}).empty()) {
        const auto offset = reinterpret_cast<std::uintptr_t>(caller);
        if (offset >= kImageOffsetLimit) return "code outside the driver";
        char name[32];
        std::snprintf(name, sizeof name, "image+0x%x", static_cast<unsigned>(offset));
        return name;
    }
    const Routine routines[] = {
        {"DriverEntry", reinterpret_cast<const void*>(&DriverEntry)},
        {"UnloadDriver", reinterpret_cast<const void*>(&UnloadDriver)},
        {"DispatchCreate", reinterpret_cast<const void*>(&DispatchCreate)},
        {"OpenAdapterComplete", reinterpret_cast<const void*>(&OpenAdapterComplete)},
        {"QueryAdapterName", reinterpret_cast<const void*>(&QueryAdapterName)},
        {"AdapterNameQueryRoutine", reinterpret_cast<const void*>(&AdapterNameQueryRoutine)},
        {"DispatchCleanup", reinterpret_cast<const void*>(&DispatchCleanup)},
        {"DispatchClose", reinterpret_cast<const void*>(&DispatchClose)},
        {"CloseAdapterComplete", reinterpret_cast<const void*>(&CloseAdapterComplete)},
        {"DispatchDeviceControl", reinterpret_cast<const void*>(&DispatchDeviceControl)},
        {"RequestComplete", reinterpret_cast<const void*>(&RequestComplete)},
        {"ResetComplete", reinterpret_cast<const void*>(&ResetComplete)},
        {"DispatchRead", reinterpret_cast<const void*>(&DispatchRead)},
        {"CancelQueuedRead", reinterpret_cast<const void*>(&CancelQueuedRead)},
        {"CompleteUnfilledRead", reinterpret_cast<const void*>(&CompleteUnfilledRead)},
        {"ReceiveIndication", reinterpret_cast<const void*>(&ReceiveIndication)},
        {"TransferDataComplete", reinterpret_cast<const void*>(&TransferDataComplete)},
        {"DispatchWrite", reinterpret_cast<const void*>(&DispatchWrite)},
        {"SendComplete", reinterpret_cast<const void*>(&SendComplete)},
        {"PendingEnter", reinterpret_cast<const void*>(&PendingEnter)},
        {"PendingLeave", reinterpret_cast<const void*>(&PendingLeave)},
    };
    const Routine* best = nullptr;
    for (const Routine& routine : routines) {
        if (routine.start <= caller && (best == nullptr || routine.start > best->start)) best = &routine;
    }
    constexpr std::uintptr_t kLongestRoutine = 16 * 1024;
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    if (best == nullptr || at - reinterpret_cast<std::uintptr_t>(best->start) > kLongestRoutine) {
        return "code outside the driver";
    }
    return best->name;
}

}  // namespace vesk::faults_test
