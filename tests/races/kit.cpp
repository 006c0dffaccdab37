/*
 * Builds the parts that race scenarios share. Frames carry a number and a pattern derived from it,
 * so a filled read can be checked from its own bytes. Adapter operations finish in a way drawn
 * from the run's choices, and those that pend are finished by a worker thread that polls the
 * adapter. Two hooks swap entries of the driver's dispatch table and put them back on destruction;
 * they keep their state in globals because a dispatch routine gets no context argument, so each
 * kind of hook may exist once at a time.
 */
#include "kit.hpp"

#include <cstring>

#include "nt/sched/sched.hpp"
#include "testbench/bench.hpp"
#include "testbench/processors.hpp"

namespace vesk::races {
namespace {

constexpr std::uint8_t kType[2] = {0x88, 0xB5};  // a local experimental EtherType

// Wraps modulo 256: id 2 at index 4 gives 62 + 28 + 1 = 91. The next id shifts each byte by 31, so
// bytes mixed from two neighbouring frames do not match either one.
std::uint8_t PatternByte(std::uint32_t id, std::size_t index) {
    return static_cast<std::uint8_t>(id * 31u + index * 7u + 1u);
}

}  // namespace

// The first four data bytes hold the id, lowest byte first: 0x0102 is stored as 02 01 00 00. The
// pattern fills the rest. With dataLength below 4 the id is cut short, and Inspect cannot recover
// it.
std::vector<std::uint8_t> Frame(const Address& destination, const Address& source, std::uint32_t id,
                                std::size_t dataLength) {
    std::vector<std::uint8_t> frame(kHeader + dataLength);
    std::memcpy(frame.data(), destination.data(), 6);
    std::memcpy(frame.data() + 6, source.data(), 6);
    std::memcpy(frame.data() + 12, kType, 2);
    for (std::size_t i = 0; i < dataLength; ++i) {
        frame[kHeader + i] = i < 4 ? static_cast<std::uint8_t>(id >> (8 * i)) : PatternByte(id, i);
    }
    return frame;
}

// Takes the id from the buffer, rebuilds the frame that id should have had, and compares. The id
// is filled in even when the comparison fails, so use it only if wellFormed is set.
ReadContent Inspect(std::span<const std::uint8_t> buffer, ULONG_PTR information, const Address& destination,
                    const Address& source, std::size_t dataLength) {
    ReadContent content;
    // Must come first: it keeps the id bytes and the later comparison inside the buffer.
    if (information < kHeader + 4 || information > buffer.size()) return content;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < 4; ++i) id |= std::uint32_t{buffer[kHeader + i]} << (8 * i);
    const std::vector<std::uint8_t> expected = Frame(destination, source, id, dataLength);
    if (information > expected.size()) return content;
    // Compares just the bytes the read reported, so a frame cut to fit a short read still counts
    // as well formed.
    content.wellFormed = std::memcmp(buffer.data(), expected.data(), information) == 0;
    content.id = id;
    return content;
}

std::optional<testbench::VeskClient> OpenReceiving(Run& run) {
    auto opened = run.Bench().OpenHandle();
    if (!run.CheckEq(opened.Status(), STATUS_SUCCESS, "opening the device")) return std::nullopt;
    testbench::VeskClient client(opened.Value());
    if (!run.CheckEq(client.SetPacketFilter(kPromiscuous), STATUS_SUCCESS, "setting the packet filter")) {
        return std::nullopt;
    }
    return client;
}

// Touches no shared data; it gives the scheduler a point at which it may switch threads.
void Pause() { nt::sched::Point(nt::sched::Site::SharedRead); }

void Yield() {
    static const int anything = 0;
    nt::sched::Spin(&anything);
}

// A plan that pends needs someone to finish it, such as a Completer. With mayPend false the choice
// is 0 or 1, so the default case cannot be reached.
adapters::Plan ChoosePlan(Run& run, std::optional<NDIS_STATUS> status, bool mayPend) {
    adapters::Plan plan;
    plan.status = status;
    switch (run.Choose(mayPend ? 3 : 2)) {
        case 0:
            plan.finish = ndis::Finish::Now;
            break;
        case 1:
            plan.finish = ndis::Finish::BeforeReturn;
            plan.cpu = run.Choose(testbench::ProcessorCount());
            break;
        default:
            plan.finish = ndis::Finish::Pend;
            break;
    }
    return plan;
}

// ---------------------------------------------------------------------------------------------

Completer::Completer(Run& run, adapters::ScriptedAdapter& adapter) : run_(run), adapter_(adapter) {
    // Filled before the worker starts, because Loop reads these slots.
    for (auto& status : status_) status.store(NDIS_STATUS_PENDING);  // the operation's own
    worker_.emplace("completer", [this] { Loop(); });
    // Returns with the completer idle at its first look: before anything pends, where its start
    // falls among the scenario's steps changes nothing, and a search need not place it.
    while (!started_.load()) nt::sched::SpinUntil(&started_, [this] { return started_.load(); });
}

// Joins the worker before the members that Loop uses are destroyed.
Completer::~Completer() { Stop(); }

// May be called while the worker runs; it applies to completions that Loop has yet to pick up.
// Passing NDIS_STATUS_PENDING restores the default.
void Completer::SetStatus(adapters::Op op, NDIS_STATUS status) {
    status_[static_cast<std::size_t>(op)].store(status);
}

// The join waits until no file object is outstanding, so the handles must be closed by then or be
// closing on another thread.
void Completer::Stop() {
    stopping_.store(true);
    if (worker_) worker_->Join();
}

// Each pass finishes at most one operation of each kind, then looks again, since a completion can
// lead to new pended work. Stopping is considered only after a pass that found nothing.
void Completer::Loop() {
    using adapters::Op;
    started_.store(true);
    for (;;) {
        bool finished = false;
        for (std::size_t kind = 0; kind < adapters::kOpCount; ++kind) {
            const Op op = static_cast<Op>(kind);
            if (adapter_.Pending(op) == 0) continue;
            const NDIS_STATUS given = status_[kind].load();
            // A final status cannot be pending, so that value marks a slot nobody set, and it
            // becomes success here.
            const NDIS_STATUS status = given == NDIS_STATUS_PENDING ? NDIS_STATUS_SUCCESS : given;
            const unsigned cpu = run_.Choose(testbench::ProcessorCount());
            // Runs before the completion is handed over, so the hook can record state the driver
            // has not yet changed in response.
            if (onComplete_) onComplete_(op);
            // Starts as an error so that a kind without a case below fails the check instead of
            // passing unnoticed.
            ndis::Result<void> done = ndis::Error{"unknown operation"};
            switch (op) {
                case Op::Open: done = adapter_.CompleteOpen(status, cpu); break;
                case Op::Close: done = adapter_.CompleteClose(status, cpu); break;
                case Op::Send: done = adapter_.CompleteSend(status, cpu); break;
                case Op::Reset: done = adapter_.CompleteReset(status, cpu); break;
                case Op::Transfer: done = adapter_.CompleteTransfer(status, std::nullopt, cpu); break;
                case Op::Request:
                    // An unset status is passed on as empty rather than as success, leaving the
                    // result to the request itself.
                    done = adapter_.CompleteRequest(given == NDIS_STATUS_PENDING ? std::nullopt
                                                                                 : std::optional<NDIS_STATUS>(given),
                                                    cpu);
                    break;
            }
            run_.Check(done.ok(), "the completer could not finish a pended operation");
            finished = true;
        }
        if (finished) continue;
        // Stopped once every file object is gone: a close still to be sent may yet pend here.
        if (stopping_.load() && testbench::Outstanding().files == 0) return;
        // Nothing to do until an operation pends or the stop comes.
        nt::sched::SpinUntil(this, [this] { return adapter_.PendingTotal() != 0 || stopping_.load(); });
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

struct CloseRecord {
    PDRIVER_DISPATCH original = nullptr;
    bool seen = false;
    OPEN_STATISTICS counters{};
};
CloseRecord g_close;

// Copies the counters before calling the original routine, since the open record may be gone once
// that returns. FsContext must therefore still point to a record here.
NTSTATUS NTAPI WatchedClose(PDEVICE_OBJECT device, PIRP irp) {
    auto* open = static_cast<POPEN_CONTEXT>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
    g_close.counters = open->Stats;
    g_close.seen = true;
    return g_close.original(device, irp);
}

}  // namespace

// The record gets the original routine before the table entry changes, so a close arriving at once
// has somewhere to go. A second watch on the same driver would save WatchedClose as its original
// and recurse without end.
CloseWatch::CloseWatch(PDRIVER_OBJECT driver) : driver_(driver), original_(driver->MajorFunction[IRP_MJ_CLOSE]) {
    g_close = CloseRecord{original_, false, {}};
    driver_->MajorFunction[IRP_MJ_CLOSE] = WatchedClose;
}

CloseWatch::~CloseWatch() { driver_->MajorFunction[IRP_MJ_CLOSE] = original_; }

bool CloseWatch::Seen() const { return g_close.seen; }

// All zeros until Seen is true; after several closes it holds the counters of the latest.
OPEN_STATISTICS CloseWatch::Counters() const { return g_close.counters; }

namespace {

constexpr UCHAR kCounted[] = {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL};
// Indexed by major function code; the extra element makes the highest code a valid index.
PDRIVER_DISPATCH g_counted[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
std::atomic<int> g_dispatching{0};

// Counts threads inside a dispatch routine, not requests in flight: a read that returns pending is
// no longer counted. The major code is read before the call, because the request may be completed
// during it.
NTSTATUS NTAPI CountedDispatch(PDEVICE_OBJECT device, PIRP irp) {
    ++g_dispatching;
    const NTSTATUS status = g_counted[IoGetCurrentIrpStackLocation(irp)->MajorFunction](device, irp);
    --g_dispatching;
    return status;
}

}  // namespace

// Each original is saved before its entry is replaced, as CountedDispatch looks it up on the first
// call.
DispatchCount::DispatchCount(PDRIVER_OBJECT driver) : driver_(driver) {
    g_dispatching = 0;
    for (UCHAR major : kCounted) {
        g_counted[major] = driver_->MajorFunction[major];
        driver_->MajorFunction[major] = CountedDispatch;
    }
}

DispatchCount::~DispatchCount() {
    for (UCHAR major : kCounted) driver_->MajorFunction[major] = g_counted[major];
}

// A snapshot that may be out of date as soon as another thread runs.
int DispatchCount::Running() const { return g_dispatching.load(); }

OPEN_STATISTICS Statistics(testbench::VeskClient& client, Run& run) {
    std::uint8_t buffer[OPEN_STATISTICS_SIZE] = {};
    const client::IoStatus io = client.Control(IOCTL_GET_STATISTICS, buffer, buffer);
    run.CheckEq(io.status, STATUS_SUCCESS, "statistics request");
    OPEN_STATISTICS stats{};
    std::memcpy(&stats, buffer, sizeof stats);
    return stats;
}

// The header is the code followed by the length of the value; the four zero bytes after it leave
// room for the answer.
std::vector<std::uint8_t> LinkSpeedQuery() {
    std::vector<std::uint8_t> oid(OID_BUFFER_HEADER_SIZE + 4);
    const ULONG code = OID_GEN_LINK_SPEED;
    const ULONG length = 4;
    std::memcpy(oid.data(), &code, 4);
    std::memcpy(oid.data() + 4, &length, 4);
    return oid;
}

// Needs the buffer of a completed query, at least four bytes longer than the header.
ULONG QueriedValue(const std::vector<std::uint8_t>& oid) {
    ULONG value = 0;
    std::memcpy(&value, oid.data() + OID_BUFFER_HEADER_SIZE, 4);
    return value;
}

// Each thread writes its own result slots, so they need no lock. Reads may still be pending after
// their issuing thread is done, so this object, which owns their buffers, must outlive them.
void BusyRequests::IssueWhile(client::Handle handle, const std::function<void()>& alongside) {
    Worker reader("reader", [&] {
        for (int r = 0; r < 2; ++r) readIssued[r] = client::ReadFile(handle, buffers[r].data(), 214, reads[r]);
    });
    Worker writer("writer", [&] {
        for (int w = 0; w < 2; ++w) {
            writeIssued[w] = client::WriteFile(handle, frames[w].data(), static_cast<ULONG>(frames[w].size()),
                                               writes[w]);
        }
    });
    Worker controller("controller", [&] {
        // The same buffer serves as input and output, so the answer lands where QueriedValue looks
        // for it.
        queried = client::DeviceIoControl(handle, IOCTL_QUERY_OID, oid.data(), static_cast<ULONG>(oid.size()),
                                          oid.data(), static_cast<ULONG>(oid.size()));
        resetStatus = client::DeviceIoControl(handle, IOCTL_RESET, nullptr, 0, nullptr, 0).status;
    });
    // Runs on the caller's thread once all three workers have been created, so its steps can
    // interleave with theirs.
    alongside();
}

}  // namespace vesk::races
