// Fuzzes the device-control interface together with everything else a handle does: control
// requests of every code, lengths and contents, interleaved with parked reads, writes, frames,
// cancels, closes and reopens, on two handles, while the adapter finishes each operation as the
// input chooses (at once, on a processor before returning, or pended until the input completes
// it). One machine kept across inputs (support/machine.hpp), a fresh adapter for each; at the end
// of an input every handle is closed and nothing may be left.
//
// Besides the verifier (any report aborts), the harness keeps a model of the handle's requests and
// checks what the driver does with each: a control request is admitted only while one of four
// request blocks is free; the codes that do not reach NDIS end with their documented status and
// Information; a request that NDIS did not pend has ended when its call returns; parked reads end
// only by a frame, a cancel or the cleanup flush (then STATUS_CANCELLED, Information 0); the send
// and receive counters agree with what the adapter was given and what the reads got.
//
// Input: a sequence of operations, each a U8 (the low 4 bits choose the operation, bit 7 arms a
// fault for it: U8 allocation kind, U8 which call) followed by its fields (see the Op* routines);
// at most kMaxOperations of them. U16 and U32 are little-endian; a plan is U8 kind (the operation's
// own answer, a status, on a processor before returning, pended) with its status and processor; a
// Fill is a U8 count of bytes given, then the bytes, the rest of the buffer a pattern.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "ndis/standard_oids.hpp"
#include "nt/core/faults.hpp"
#include "nt/sched/sched.hpp"
#include "support/check.hpp"
#include "support/input.hpp"
#include "support/leaks.hpp"
#include "support/machine.hpp"
#include "support/plans.hpp"
#include "testbench/bench.hpp"

namespace vesk::fuzz {
namespace {

using adapters::Op;
using adapters::Plan;

constexpr int kSlots = 2;
constexpr std::size_t kMaxOperations = 160;
constexpr std::size_t kMaxRequestsPerSlot = 48;
constexpr std::size_t kRequestBlocks = 4;
constexpr std::size_t kLongestFrame = 14 + 1500;

constexpr std::array<ULONG, 8> kCodes{
    IOCTL_SET_OID,        IOCTL_QUERY_OID,     IOCTL_RESET,          IOCTL_SET_STATION_ADDRESS,
    IOCTL_ACCEPT_ALL_OFF, IOCTL_ACCEPT_ALL_ON, IOCTL_GET_STATISTICS, IOCTL_RESERVED_7};

// A read, write or control request of the harness, from its start to its end.
struct Request {
    ULONG code = 0;                     // control requests
    std::vector<std::uint8_t> buffer;   // read buffer, frame written, control input
    std::vector<std::uint8_t> output;   // control output
    NTSTATUS started = STATUS_PENDING;  // what the call returned
    bool holdsBlock = false;            // an OID request pended at the adapter
    bool faulted = false;               // a fault was injected while it started
    client::Overlapped overlapped;
};

struct Slot {
    testbench::VeskClient client;
    std::uint64_t binding = 0;
    testbench::MacAddress station{};
    std::vector<std::unique_ptr<Request>> requests;
    std::deque<Request*> parked;  // reads on ReadQueue, oldest first
    std::deque<Request*> resets;  // reset requests on ResetQueue, oldest first
    // What the handle's counters must say.
    std::uint32_t bytesSent = 0, sendsIssued = 0, sendsCompleted = 0, bytesReceived = 0, readsCompleted = 0;

    std::size_t BlocksHeld() const {
        std::size_t held = resets.size();
        for (const auto& request : requests) held += request->holdsBlock ? 1 : 0;
        return held;
    }
};

// An operation pended at the adapter, oldest first per kind.
struct Pended {
    int slot = 0;
    Request* request = nullptr;
};

class Session {
public:
    explicit Session(Input& input) : input_(input) {
        KeptMachine& machine = KeptMachine::Get(kProcessors);
        bench_ = &machine.Bench();
        adapter_ = &machine.FreshAdapter();
        baseline_ = machine.TakenBaseline();
    }

    void Run() {
        for (std::size_t count = 0; count < kMaxOperations && !input_.Empty(); ++count) {
            const std::uint8_t op = input_.U8();
            faultArmed_ = (op & 0x80) != 0;
            if (faultArmed_) ArmFault();
            switch (op & 0x0F) {
                case 0:
                    OpOpen();
                    break;
                case 1:
                    OpClose();
                    break;
                case 2:
                    OpRead();
                    break;
                case 3:
                    OpWrite();
                    break;
                case 4:
                case 5:
                case 6:
                    OpControl();
                    break;
                case 7:
                    OpSetFilter();
                    break;
                case 8:
                    OpCancel();
                    break;
                case 9:
                case 10:
                    OpIndicate();
                    break;
                case 11:
                case 12:
                    OpComplete();
                    break;
                case 13:
                    OpStatistics();
                    break;
                default:
                    OpRead();
                    break;
            }
            if (faultArmed_) nt::faults::Clear();
            faultArmed_ = false;
        }
        for (int slot = 0; slot < kSlots; ++slot) Close(slot);
        ExpectNothingLeft(baseline_);
    }

private:
    // ---------------------------------------------------------------------------------------------
    // Operations

    void ArmFault() {
        constexpr nt::faults::Site kSites[] = {nt::faults::Site::Pool, nt::faults::Site::Mdl,
                                               nt::faults::Site::MdlMapping, nt::faults::Site::Packet,
                                               nt::faults::Site::PacketPool};
        nt::faults::FailNth(kSites[input_.Pick(5)], 1 + input_.Pick(2));
    }

    // The count stays from an earlier plan until a new one is set.
    bool Faulted() const { return faultArmed_ && nt::faults::InjectedCount() > 0; }

    // U8 slot, U8 open plan (success, failure status, before return) [status] [cpu].
    void OpOpen() {
        Slot& slot = slots_[input_.Pick(kSlots)];
        Plan plan;
        switch (input_.Pick(3)) {
            case 0:
                break;
            case 1:
                plan.status = ReadFailure(input_);
                break;
            case 2:
                plan.finish = ndis::Finish::BeforeReturn;
                plan.cpu = input_.Pick(kProcessors);
                break;
        }
        if (slot.client.IsOpen()) return;
        const std::vector<std::uint64_t> before = adapter_->OpenBindings();
        adapter_->SetDefault(Op::Open, plan);
        client::Result<client::Handle> opened = bench_->OpenHandle();
        adapter_->SetDefault(Op::Open, Plan{});
        const NTSTATUS expected = Faulted() ? opened.Status() : plan.status.value_or(STATUS_SUCCESS);
        VESK_FUZZ_CHECK(opened.Status() == expected, "open: status 0x%08X, expected 0x%08X",
                        static_cast<unsigned>(opened.Status()), static_cast<unsigned>(expected));
        Trace("open slot %d: 0x%08X", static_cast<int>(&slot - slots_.data()),
              static_cast<unsigned>(opened.Status()));
        if (!opened.Ok()) return;
        slot = Slot{};
        slot.client = testbench::VeskClient(opened.Value());
        for (std::uint64_t id : adapter_->OpenBindings()) {
            if (std::find(before.begin(), before.end(), id) == before.end()) slot.binding = id;
        }
        VESK_FUZZ_CHECK(slot.binding != 0, "an open handle has no new binding at the adapter");
    }

    // U8 slot, the plans of cleanup's filter request and of the binding's close, U8 bit 0: deferred,
    // the status and processor of a pended close's completion.
    void OpClose() { Close(static_cast<int>(input_.Pick(kSlots))); }

    // U8 slot, U16 length.
    void OpRead() {
        const int index = static_cast<int>(input_.Pick(kSlots));
        const std::size_t length = input_.U16() % 1600;
        Slot& slot = slots_[index];
        if (!slot.client.IsOpen() || slot.requests.size() >= kMaxRequestsPerSlot) return;
        Request& read = Add(slot);
        read.buffer.assign(length, 0xA5);
        read.started = slot.client.ReadAsync(read.buffer, read.overlapped);
        read.faulted = Faulted();
        Trace("read slot %d, %zu bytes: 0x%08X%s", index, length, static_cast<unsigned>(read.started),
              read.faulted ? " (fault)" : "");
        if (read.started == STATUS_PENDING) {
            VESK_FUZZ_CHECK(length >= 14, "a read of %zu bytes was parked", length);
            VESK_FUZZ_CHECK(!read.overlapped.Done(), "a parked read has ended with no frame");
            slot.parked.push_back(&read);
            return;
        }
        const client::IoStatus io = Ended(read, "read");
        VESK_FUZZ_CHECK(io.information == 0, "a refused read reports Information %lu",
                        static_cast<unsigned long>(io.information));
        if (!read.faulted) {
            VESK_FUZZ_CHECK(length < 14 && io.status == STATUS_UNSUCCESSFUL,
                            "a read of %zu bytes ended at once with 0x%08X", length,
                            static_cast<unsigned>(io.status));
        }
    }

    // U8 slot, plan, U16 length, Fill of the frame.
    void OpWrite() {
        const int index = static_cast<int>(input_.Pick(kSlots));
        const Plan plan = ReadPlan(input_);
        const std::size_t length = input_.U16() % (kLongestFrame + 64);
        std::vector<std::uint8_t> frame = input_.Fill(length);
        Slot& slot = slots_[index];
        if (!slot.client.IsOpen() || slot.requests.size() >= kMaxRequestsPerSlot) return;
        Request& write = Add(slot);
        write.buffer = std::move(frame);
        const std::size_t pendedBefore = adapter_->Pending(Op::Send);
        adapter_->SetDefault(Op::Send, plan);
        write.started = slot.client.WriteAsync(write.buffer, write.overlapped);
        adapter_->SetDefault(Op::Send, Plan{});
        write.faulted = Faulted();
        const bool sent = CountSends(index);
        Trace("write slot %d, %zu bytes, finish %d: 0x%08X%s%s", index, length, static_cast<int>(plan.finish),
              static_cast<unsigned>(write.started), sent ? " sent" : "", write.faulted ? " (fault)" : "");
        if (adapter_->Pending(Op::Send) > pendedBefore) {
            VESK_FUZZ_CHECK(sent && write.started == STATUS_PENDING,
                            "a send pended at the adapter, but the write returned 0x%08X",
                            static_cast<unsigned>(write.started));
            sends_.push_back({index, &write});
            return;
        }
        const client::IoStatus io = Ended(write, "write");
        VESK_FUZZ_CHECK(io.information == 0, "a write reports Information %lu",
                        static_cast<unsigned long>(io.information));
        if (sent) ++slot.sendsCompleted;
        if (length < 14 || length > kLongestFrame) {
            // No header, or longer than the adapter's maximum total size: refused before NdisSend.
            VESK_FUZZ_CHECK(io.status == STATUS_UNSUCCESSFUL && !sent,
                            "a write of %zu bytes ended with 0x%08X", length, static_cast<unsigned>(io.status));
        } else if (!write.faulted) {
            VESK_FUZZ_CHECK(sent, "a write of %zu bytes did not reach the adapter", length);
        }
    }

    // U8 slot, the code (U8: below 192 one of the eight, else a U32, one of the eight with another
    // method or access, or a function past the eight, each with its own bytes), U16 input length,
    // U8 bit 0: output as long as the input (else a U16), the contents (for an OID code U8 bit 0:
    // an OID_BUFFER head, U8 OID, U8 bit 0: a U32 Length, else a U16 that fits; then a Fill), plan.
    void OpControl() {
        const int index = static_cast<int>(input_.Pick(kSlots));
        const ULONG code = ReadCode();
        std::size_t inLength = input_.U16() % 640;
        std::size_t outLength = input_.Bit() ? inLength : input_.U16() % 640;
        std::vector<std::uint8_t> in = ReadContents(code, inLength);
        Control(index, code, std::move(in), outLength, ReadPlan(input_));
    }

    // U8 slot, U8 filter (a usual one or a U32), plan: IOCTL_SET_OID of the packet filter.
    void OpSetFilter() {
        const int index = static_cast<int>(input_.Pick(kSlots));
        constexpr ULONG kFilters[] = {
            NDIS_PACKET_TYPE_PROMISCUOUS, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST,
            NDIS_PACKET_TYPE_BROADCAST, NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST, 0};
        const unsigned pick = input_.U8();
        const ULONG filter = pick < 250 ? kFilters[pick % 5] : input_.U32();
        std::vector<std::uint8_t> in(12);
        const ULONG oid = OID_GEN_CURRENT_PACKET_FILTER, length = 4;
        std::memcpy(in.data(), &oid, 4);
        std::memcpy(in.data() + 4, &length, 4);
        std::memcpy(in.data() + 8, &filter, 4);
        Control(index, IOCTL_SET_OID, std::move(in), 12, ReadPlan(input_));
    }

    // U8 slot.
    void OpCancel() {
        Slot& slot = slots_[input_.Pick(kSlots)];
        if (!slot.client.IsOpen()) return;
        VESK_FUZZ_CHECK(slot.client.CancelIo() == STATUS_SUCCESS, "CancelIo failed on an open handle");
        Trace("cancel slot %d: %zu parked reads", static_cast<int>(&slot - slots_.data()),
              slot.parked.size());
        // Every parked read has a cancel routine and ends; nothing else the driver holds has one.
        for (Request* read : slot.parked) {
            const client::IoStatus io = read->overlapped.Wait();
            VESK_FUZZ_CHECK(io.status == STATUS_CANCELLED && io.information == 0,
                            "a cancelled read ended with 0x%08X, Information %lu",
                            static_cast<unsigned>(io.status), static_cast<unsigned long>(io.information));
        }
        slot.parked.clear();
    }

    // U8 destination kind (broadcast, a handle's station, the filter's group, the adapter, as
    // given), U8 source kind, U16 data length, Fill of the frame, U8 processor, transfer plan.
    void OpIndicate() {
        const unsigned destination = input_.Pick(6);
        const unsigned source = input_.Pick(3);
        const std::size_t length = 14 + input_.U16() % (kLongestFrame - 14 + 16);
        std::vector<std::uint8_t> frame = input_.Fill(length);
        const unsigned cpu = input_.Pick(kProcessors);
        const Plan plan = ReadPlan(input_);
        PutAddress(frame.data(), destination);
        if (source != 0) PutAddress(frame.data() + 6, source);

        const std::size_t transfersBefore = adapter_->Transfers().size();
        adapter_->SetDefault(Op::Transfer, plan);
        ndis::Result<adapters::IndicationId> id = adapter_->Indicate(frame, cpu);
        if (id.ok()) adapter_->WaitDelivered(id.value());
        adapter_->SetDefault(Op::Transfer, Plan{});
        Trace("indicate %zu bytes to %02X:%02X:%02X:%02X:%02X:%02X, transfer finish %d: %s", length, frame[0],
              frame[1], frame[2], frame[3], frame[4], frame[5], static_cast<int>(plan.finish),
              id.ok() ? "delivered" : "refused");
        if (!id.ok()) {
            VESK_FUZZ_CHECK(length > kLongestFrame, "a frame of %zu bytes was refused: %s", length,
                            id.message().c_str());
            return;
        }
        // Each binding's oldest parked read is the one a frame takes: it has ended, or it waits
        // for its pended transfer.
        for (int index = 0; index < kSlots; ++index) {
            Slot& slot = slots_[index];
            if (slot.parked.empty() || !slot.parked.front()->overlapped.Done()) continue;
            Filled(slot, *slot.parked.front());
            slot.parked.pop_front();
        }
        const std::vector<adapters::TransferCall> transfers = adapter_->Transfers();
        for (std::size_t i = transfersBefore; i < transfers.size(); ++i) {
            const int index = SlotOf(transfers[i].binding);
            VESK_FUZZ_CHECK(index >= 0, "a transfer for a binding of no handle");
            if (plan.finish != ndis::Finish::Pend) continue;
            Slot& slot = slots_[index];
            VESK_FUZZ_CHECK(!slot.parked.empty(), "a transfer pended with no read parked");
            transfers_.push_back({index, slot.parked.front()});
            slot.parked.pop_front();
        }
    }

    // U8 kind, U8 bit 0: a request's status forced, the status, U8 processor.
    void OpComplete() {
        const unsigned kind = input_.Pick(4);
        const bool forced = input_.Bit();
        const NDIS_STATUS status = ReadStatus(input_);
        CompleteOne(kind, forced, status, input_.Pick(kProcessors));
    }

    // U8 slot: IOCTL_GET_STATISTICS, its counters checked.
    void OpStatistics() {
        const int index = static_cast<int>(input_.Pick(kSlots));
        Control(index, IOCTL_GET_STATISTICS, std::vector<std::uint8_t>(28), 28, Plan{});
    }

    // ---------------------------------------------------------------------------------------------
    // Control requests

    ULONG ReadCode() {
        const unsigned pick = input_.U8();
        if (pick < 192) return kCodes[pick % kCodes.size()];
        switch (pick % 4) {
            case 0:
                return input_.U32();
            case 1:
                return kCodes[input_.Pick(8)] | (1 + input_.Pick(3));  // another transfer method
            case 2:
                return kCodes[input_.Pick(8)] | (input_.Bit() ? 0x4000u : 0xC000u);  // access bits
            default:
                return VESX_CONTROL_CODE(8 + input_.U8());  // a function past the eight
        }
    }

    // For the OID codes optionally an OID_BUFFER head (an OID the adapter knows or any, a Length
    // that fits or any); the rest from the input.
    std::vector<std::uint8_t> ReadContents(ULONG code, std::size_t length) {
        const bool oidHead = (code == IOCTL_SET_OID || code == IOCTL_QUERY_OID) && input_.Bit();
        if (!oidHead) return input_.Fill(length);
        std::span<const NDIS_OID> known = ndis::StandardOids();
        const unsigned pick = input_.U8();
        const ULONG oid = pick < 240 ? known[pick % known.size()] : input_.U32();
        const ULONG room = length > 8 ? static_cast<ULONG>(length - 8) : 0;
        const ULONG dataLength = input_.Bit() ? input_.U32() : (room == 0 ? 0 : input_.U16() % (room + 1));
        std::vector<std::uint8_t> in = input_.Fill(length);
        if (length >= 4) std::memcpy(in.data(), &oid, 4);
        if (length >= 8) std::memcpy(in.data() + 4, &dataLength, 4);
        return in;
    }

    void Control(int index, ULONG code, std::vector<std::uint8_t> in, std::size_t outLength,
                 const Plan& plan) {
        Slot& slot = slots_[index];
        if (!slot.client.IsOpen() || slot.requests.size() >= kMaxRequestsPerSlot) return;
        Request& control = Add(slot);
        control.code = code;
        control.buffer = std::move(in);
        control.output.assign(outLength, 0xC3);
        const bool admitted = slot.BlocksHeld() < kRequestBlocks;
        const std::size_t requestsBefore = adapter_->Pending(Op::Request);
        const std::size_t resetsBefore = adapter_->Pending(Op::Reset);
        adapter_->SetDefault(Op::Request, plan);
        adapter_->SetDefault(Op::Reset, plan);
        control.started = slot.client.ControlAsync(code, control.buffer, control.output, control.overlapped);
        adapter_->SetDefault(Op::Request, Plan{});
        adapter_->SetDefault(Op::Reset, Plan{});
        Trace("control slot %d, code 0x%08X, in %zu, out %zu, finish %d: 0x%08X%s", index,
              static_cast<unsigned>(code), control.buffer.size(), outLength, static_cast<int>(plan.finish),
              static_cast<unsigned>(control.started), admitted ? "" : " (no free block)");

        if (!admitted) {
            const client::IoStatus io = Ended(control, "control request without a free block");
            VESK_FUZZ_CHECK(control.started == STATUS_UNSUCCESSFUL && io.status == STATUS_UNSUCCESSFUL,
                            "code 0x%08X with every request block held: returned 0x%08X, ended 0x%08X",
                            static_cast<unsigned>(code), static_cast<unsigned>(control.started),
                            static_cast<unsigned>(io.status));
            return;
        }
        if (code == IOCTL_RESET) {
            VESK_FUZZ_CHECK(control.started == STATUS_PENDING, "an admitted reset returned 0x%08X",
                            static_cast<unsigned>(control.started));
            slot.resets.push_back(&control);
            if (adapter_->Pending(Op::Reset) > resetsBefore) {
                resets_.push_back({index, &control});
            } else {
                ResetCompleted(index);  // NdisReset finished: its completion took the oldest reset
            }
            return;
        }
        if (adapter_->Pending(Op::Request) > requestsBefore) {
            VESK_FUZZ_CHECK(code == IOCTL_SET_OID || code == IOCTL_QUERY_OID,
                            "code 0x%08X pended a request at the adapter", static_cast<unsigned>(code));
            control.holdsBlock = true;
            requests_.push_back({index, &control});
            return;
        }
        const client::IoStatus io = Ended(control, "control request");
        CheckControl(slot, control, io);
    }

    // What an ended control request must have got (a reset is checked where it ends).
    void CheckControl(Slot& slot, const Request& control, const client::IoStatus& io) {
        const std::size_t in = control.buffer.size();
        const std::size_t out = control.output.size();
        const unsigned code = static_cast<unsigned>(control.code);
        auto expect = [&](NTSTATUS status, ULONG_PTR information) {
            VESK_FUZZ_CHECK(
                io.status == status && io.information == information,
                "code 0x%08X (in %zu, out %zu) ended with 0x%08X, Information %lu; expected 0x%08X, %lu",
                code, in, out, static_cast<unsigned>(io.status), static_cast<unsigned long>(io.information),
                static_cast<unsigned>(status), static_cast<unsigned long>(information));
        };
        switch (control.code) {
            case IOCTL_SET_OID:
            case IOCTL_QUERY_OID: {
                ULONG length = 0;
                if (in >= 8) std::memcpy(&length, control.buffer.data() + 4, 4);
                const bool valid = in == out && in >= 9 && length <= in - 8;
                if (!valid) {
                    expect(STATUS_UNSUCCESSFUL, 0);
                } else {
                    // Whatever NDIS answered; Information is the buffer's length.
                    expect(io.status, in);
                    VESK_FUZZ_CHECK(io.status != STATUS_PENDING, "an OID request ended with STATUS_PENDING");
                }
                break;
            }
            case IOCTL_SET_STATION_ADDRESS:
                if (in >= 6) {
                    expect(STATUS_SUCCESS, 0);
                    std::memcpy(slot.station.data(), control.buffer.data(), 6);
                } else {
                    expect(STATUS_UNSUCCESSFUL, 0);
                }
                break;
            case IOCTL_ACCEPT_ALL_OFF:
            case IOCTL_ACCEPT_ALL_ON:
            case IOCTL_RESERVED_7:
                expect(STATUS_SUCCESS, 0);
                break;
            case IOCTL_GET_STATISTICS:
                if (in >= 28 && out >= 28) {
                    expect(STATUS_SUCCESS, 28);
                    CheckStatistics(slot, control.output);
                } else {
                    expect(STATUS_UNSUCCESSFUL, 0);
                }
                break;
            default:
                expect(STATUS_UNSUCCESSFUL, 0);
                break;
        }
    }

    void CheckStatistics(Slot& slot, const std::vector<std::uint8_t>& reply) {
        OPEN_STATISTICS stats;
        std::memcpy(&stats, reply.data(), sizeof stats);
        const std::uint32_t want[] = {slot.bytesSent, slot.sendsIssued, slot.sendsCompleted,
                                      slot.bytesReceived, slot.readsCompleted};
        const std::uint32_t got[] = {stats.BytesSent, stats.SendsIssued, stats.SendsCompleted,
                                     stats.BytesReceived, stats.ReadsCompleted};
        const char* names[] = {"BytesSent", "SendsIssued", "SendsCompleted", "BytesReceived",
                               "ReadsCompleted"};
        for (int i = 0; i < 5; ++i) {
            VESK_FUZZ_CHECK(got[i] == want[i], "statistics: %s is %u, expected %u", names[i], got[i],
                            want[i]);
        }
    }

    // The handle's ResetQueue gave its oldest request to a reset completion.
    void ResetCompleted(int index) {
        Slot& slot = slots_[index];
        VESK_FUZZ_CHECK(!slot.resets.empty(), "a reset completed with no reset request queued");
        Request& reset = *slot.resets.front();
        slot.resets.pop_front();
        const client::IoStatus io = reset.overlapped.Wait();
        VESK_FUZZ_CHECK(io.status == STATUS_SUCCESS && io.information == 0,
                        "a reset ended with 0x%08X, Information %lu", static_cast<unsigned>(io.status),
                        static_cast<unsigned long>(io.information));
    }

    // ---------------------------------------------------------------------------------------------
    // The adapter's pended operations

    // 0 send, 1 request, 2 reset, 3 transfer: completes the oldest of that kind (or of the next kind
    // that has one) and waits for its request to end.
    // A request completes with its answer unless the status is `forced`.
    void CompleteOne(unsigned kind, bool forced, NDIS_STATUS status, unsigned cpu) {
        for (unsigned tried = 0; tried < 4; ++tried, kind = (kind + 1) % 4) {
            std::deque<Pended>& queue = kind == 0   ? sends_
                                        : kind == 1 ? requests_
                                        : kind == 2 ? resets_
                                                    : transfers_;
            if (queue.empty()) continue;
            const Pended pended = queue.front();
            queue.pop_front();
            Trace("complete the oldest pended %s of slot %d with 0x%08X",
                  kind == 0   ? "send"
                  : kind == 1 ? "request"
                  : kind == 2 ? "reset"
                              : "transfer",
                  pended.slot, static_cast<unsigned>(status));
            Slot& slot = slots_[pended.slot];
            switch (kind) {
                case 0: {
                    VESK_FUZZ_CHECK(adapter_->CompleteSend(status, cpu).ok(),
                                    "no send pended at the adapter");
                    const client::IoStatus io = pended.request->overlapped.Wait();
                    VESK_FUZZ_CHECK(io.status == status && io.information == 0,
                                    "a send completed with 0x%08X ended the write with 0x%08X",
                                    static_cast<unsigned>(status), static_cast<unsigned>(io.status));
                    ++slot.sendsCompleted;
                    break;
                }
                case 1: {
                    VESK_FUZZ_CHECK(
                        adapter_->CompleteRequest(forced ? std::optional(status) : std::nullopt, cpu).ok(),
                        "no request pended at the adapter");
                    pended.request->holdsBlock = false;
                    CheckControl(slot, *pended.request, pended.request->overlapped.Wait());
                    break;
                }
                case 2:
                    VESK_FUZZ_CHECK(adapter_->CompleteReset(status, cpu).ok(),
                                    "no reset pended at the adapter");
                    ResetCompleted(pended.slot);
                    break;
                case 3:
                    VESK_FUZZ_CHECK(adapter_->CompleteTransfer(status, std::nullopt, cpu).ok(),
                                    "no transfer pended at the adapter");
                    pended.request->overlapped.Wait();
                    Filled(slot, *pended.request);
                    break;
            }
            return;
        }
    }

    // Completes everything pended at the adapter with success (requests with their answers), the
    // kinds in turn, oldest first per kind. Other outcomes are the Complete operation's.
    void DrainAdapter() {
        for (unsigned kind = 0;
             !sends_.empty() || !requests_.empty() || !resets_.empty() || !transfers_.empty();
             kind = (kind + 1) % 4) {
            CompleteOne(kind, false, NDIS_STATUS_SUCCESS, 0);
        }
    }

    // ---------------------------------------------------------------------------------------------
    // Helpers

    Request& Add(Slot& slot) {
        slot.requests.push_back(std::make_unique<Request>());
        return *slot.requests.back();
    }

    // A request that was not pended anywhere has ended by the time its call returned.
    static client::IoStatus Ended(Request& request, const char* what) {
        VESK_FUZZ_CHECK(request.overlapped.Done(),
                        "a %s that nothing pended had not ended when its call returned", what);
        return request.overlapped.Result();
    }

    // A read a frame was delivered into (or that could not be mapped).
    void Filled(Slot& slot, Request& read) {
        const client::IoStatus io = read.overlapped.Result();
        VESK_FUZZ_CHECK(io.information <= read.buffer.size(), "a read of %zu bytes reports Information %lu",
                        read.buffer.size(), static_cast<unsigned long>(io.information));
        Trace("  read of %zu bytes filled: 0x%08X, Information %lu", read.buffer.size(),
              static_cast<unsigned>(io.status), static_cast<unsigned long>(io.information));
        if (io.information == 0) {
            VESK_FUZZ_CHECK(io.status == STATUS_INSUFFICIENT_RESOURCES,
                            "a read with no data ended with 0x%08X", static_cast<unsigned>(io.status));
            return;
        }
        VESK_FUZZ_CHECK(io.information >= 14, "a filled read reports Information %lu",
                        static_cast<unsigned long>(io.information));
        ++slot.readsCompleted;
        slot.bytesReceived += static_cast<std::uint32_t>(io.information);
    }

    // Counts the frames the adapter got from the slot's binding since the last call; true when
    // there was one.
    bool CountSends(int index) {
        Slot& slot = slots_[index];
        const std::vector<adapters::SentFrame> sent = adapter_->Sent();
        bool any = false;
        for (; sentSeen_ < sent.size(); ++sentSeen_) {
            const int owner = SlotOf(sent[sentSeen_].binding);
            VESK_FUZZ_CHECK(owner == index, "a frame reached the adapter from another binding");
            ++slot.sendsIssued;
            slot.bytesSent += static_cast<std::uint32_t>(sent[sentSeen_].bytes.size());
            any = true;
        }
        return any;
    }

    int SlotOf(std::uint64_t binding) const {
        for (int index = 0; index < kSlots; ++index) {
            if (slots_[index].client.IsOpen() && slots_[index].binding == binding) return index;
        }
        return -1;
    }

    void PutAddress(std::uint8_t* at, unsigned kind) {
        switch (kind) {
            case 0:
                std::memset(at, 0xFF, 6);
                break;  // broadcast
            case 1:
                std::memcpy(at, slots_[0].station.data(), 6);
                break;
            case 2:
                std::memcpy(at, slots_[1].station.data(), 6);
                break;
            case 3:
                at[0] = 0x01;
                at[1] = 0x00;
                at[2] = 0x0E;
                break;  // the group the filter admits
            case 4: {
                const std::uint8_t adapter[6] = {0x02, 0, 0, 0, 0, 1};
                std::memcpy(at, adapter, 6);
                break;
            }
            default:
                break;  // as the input gave it
        }
    }

    // Ends a handle. At once: everything pended at the adapter completes first, then the handle
    // closes. Deferred: the close starts on another thread while operations are still pended, so
    // that the cleanup flushes the parked reads and waits for the rest, which this thread then
    // completes; the binding's close may pend too and is completed here. Cleanup's filter request
    // finishes as the input says, never pended. Every request of the handle has ended after that.
    void Close(int index) {
        Slot& slot = slots_[index];
        const Plan cleanup = ReadPlan(input_, PlanChoice{.allowPend = false});
        const Plan close = ReadPlan(input_);
        const bool deferred = input_.Bit() || close.finish == ndis::Finish::Pend;
        const NDIS_STATUS closeStatus = ReadStatus(input_);
        const unsigned closeCpu = input_.Pick(kProcessors);
        if (!slot.client.IsOpen()) return;
        Trace("close slot %d%s, binding close finish %d", index, deferred ? " (deferred)" : "",
              static_cast<int>(close.finish));
        if (!deferred) DrainAdapter();
        adapter_->SetDefault(Op::Request, cleanup);
        adapter_->SetDefault(Op::Close, close);
        if (!deferred) {
            VESK_FUZZ_CHECK(slot.client.Close() == STATUS_SUCCESS, "closing a handle failed");
        } else {
            NTSTATUS closed = STATUS_PENDING;
            std::thread closer = nt::sched::Spawn("fuzz closer", [&] { closed = slot.client.Close(); });
            for (Request* read : slot.parked) read->overlapped.Wait();  // the flush comes first
            DrainAdapter();
            if (close.finish == ndis::Finish::Pend) {
                // The binding's close reaches the adapter once the cleanup is done, from the closing
                // thread or from the close worker.
                auto reached = [&] {
                    const std::vector<std::uint64_t> closes = adapter_->Closes();
                    return std::find(closes.begin(), closes.end(), slot.binding) != closes.end();
                };
                while (!reached()) std::this_thread::yield();
                VESK_FUZZ_CHECK(adapter_->CompleteClose(closeStatus, closeCpu).ok(),
                                "the binding's close did not pend");
            }
            nt::sched::Join(closer);
            VESK_FUZZ_CHECK(closed == STATUS_SUCCESS, "closing a handle failed");
        }
        testbench::WaitForCloses();
        adapter_->SetDefault(Op::Request, Plan{});
        adapter_->SetDefault(Op::Close, Plan{});
        for (Request* read : slot.parked) {
            const client::IoStatus io = read->overlapped.Wait();
            VESK_FUZZ_CHECK(io.status == STATUS_CANCELLED && io.information == 0,
                            "a read flushed by cleanup ended with 0x%08X, Information %lu",
                            static_cast<unsigned>(io.status), static_cast<unsigned long>(io.information));
        }
        for (const auto& request : slot.requests) {
            VESK_FUZZ_CHECK(request->overlapped.Done(), "a request of a closed handle has not ended");
        }
        VESK_FUZZ_CHECK(slot.resets.empty(), "reset requests outlived their handle");
        slot = Slot{};
    }

    Input& input_;
    testbench::Bench* bench_ = nullptr;  // the kept machine's
    adapters::ScriptedAdapter* adapter_ = nullptr;
    Baseline baseline_;
    std::array<Slot, kSlots> slots_;
    std::deque<Pended> sends_, requests_, resets_, transfers_;
    std::size_t sentSeen_ = 0;
    bool faultArmed_ = false;  // a fault is armed for the operation running
};

}  // namespace
}  // namespace vesk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Input input(data, size);
    vesk::fuzz::Session session(input);
    session.Run();
    return 0;
}
