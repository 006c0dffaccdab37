// Fuzzes the receive indication: header size, lookahead and packet sizes, the frame's bytes, the
// handle's filter settings (station address, accept-all, the binding's packet filter), reads
// parked of any length and how the adapter finishes each transfer, through raw indications whose
// sizes are those of the bytes given (the lookahead a prefix of the data, PacketSize the data's
// length). One handle per input, on a machine kept across inputs (support/machine.hpp) with a
// fresh adapter for each.
//
// The harness keeps a model of the handle (its settings, its parked reads oldest first, its four
// receive counters) and checks every delivery against it: which frames the size rules and the
// address filter admit, which read a frame fills, every byte of the read's buffer (the header from
// byte 0, the data behind the header when copied from the lookahead and from byte 14 when
// transferred, the rest untouched), its status and Information, and the counters. Reads that no
// frame filled end by cancel or cleanup with STATUS_CANCELLED, Information 0, buffer untouched.
//
// Input: setup, then operations.
//   setup   U8 the binding's packet filter (a usual one, or a U32 that follows); U8 bit 0: set the
//           station address (6 bytes follow), bit 1: accept-all on
//   U8      an operation (low 3 bits) and bit 7, a fault armed for it (the read's MDL or packet,
//           or the delivery's mapping of the read buffer), then its fields:
//     0, 1  read: U16 length; with a fault, U8 bit 0: its MDL fails, else its packet
//     2, 3  frame: U8 header size (0 to 23), U8 address kind, Fill of the header, U16 PacketSize,
//           U8 lookahead kind (all, a U16 prefix, none), Fill of the data, U8 processor, transfer
//           plan (U8 kind: own answer, status, before return, pended; status; U8 bit 0: report a
//           U16 count of bytes no larger than the transfer)
//     4     cancel every request of the handle
//     5     complete the oldest pended transfer: status, reported bytes as above, processor
//     6     a setting: station address (6 bytes), accept-all on or off, or the packet filter
//     7     read the statistics and check them
// A Fill is a U8 count of bytes given, then the bytes; the rest of the buffer is a pattern.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "nt/core/faults.hpp"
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

constexpr std::size_t kMaxOperations = 160;
constexpr std::size_t kMaxReads = 64;
constexpr std::uint8_t kUntouched = 0xA5;  // what a read buffer holds before the driver writes
constexpr std::size_t kHeader = 14;        // ETHERNET_HEADER_SIZE
constexpr std::uint8_t kAdapterAddress[6] = {0x02, 0, 0, 0, 0, 1};

struct Read {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> expected;  // the buffer as it must be once the read has ended
    NTSTATUS status = STATUS_PENDING;    // expected; known once a frame took the read
    ULONG_PTR information = 0;
    client::Overlapped overlapped;
};

// A transfer the adapter pended: the read it fills and how large it was.
struct PendedTransfer {
    Read* read = nullptr;
    UINT bytes = 0;  // BytesToTransfer, also what NDIS copied
};

ULONG ReadFilter(Input& input) {
    constexpr ULONG kFilters[] = {
        NDIS_PACKET_TYPE_PROMISCUOUS, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST,
        NDIS_PACKET_TYPE_BROADCAST, NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST,
        NDIS_PACKET_TYPE_DIRECTED};
    const unsigned pick = input.U8();
    return pick < 250 ? kFilters[pick % 5] : input.U32();
}

std::uint32_t Add(std::uint32_t counter, std::uint64_t amount) {
    return static_cast<std::uint32_t>(counter + amount);
}

class Session {
public:
    explicit Session(Input& input) : input_(input) {
        KeptMachine& machine = KeptMachine::Get(kProcessors);
        bench_ = &machine.Bench();
        adapter_ = &machine.FreshAdapter();
        baseline_ = machine.TakenBaseline();
    }

    void Run() {
        client::Result<client::Handle> opened = bench_->OpenHandle();
        VESK_FUZZ_CHECK(opened.Ok(), "the open failed with 0x%08X", static_cast<unsigned>(opened.Status()));
        client_ = testbench::VeskClient(opened.Value());
        SetFilter(ReadFilter(input_));
        const std::uint8_t setup = input_.U8();
        if ((setup & 1) != 0) SetStation();
        if ((setup & 2) != 0) SetAcceptAll(true);

        for (std::size_t count = 0; count < kMaxOperations && !input_.Empty(); ++count) {
            const std::uint8_t op = input_.U8();
            const bool fault = (op & 0x80) != 0;
            switch (op & 0x07) {
                case 0:
                case 1:
                    OpRead(fault);
                    break;
                case 2:
                case 3:
                    OpIndicate(fault);
                    break;
                case 4:
                    OpCancel();
                    break;
                case 5:
                    OpComplete();
                    break;
                case 6:
                    OpSetting();
                    break;
                case 7:
                    CheckStatistics();
                    break;
            }
            nt::faults::Clear();
        }

        while (!transfers_.empty()) OpComplete();
        CheckStatistics();
        VESK_FUZZ_CHECK(client_.Close() == STATUS_SUCCESS, "closing the handle failed");
        for (Read* read : parked_) Unfilled(*read, "flushed by cleanup");
        parked_.clear();
        for (const auto& read : reads_) {
            VESK_FUZZ_CHECK(read->overlapped.Done(), "a read of the closed handle has not ended");
        }
        ExpectNothingLeft(baseline_);
    }

private:
    // ---------------------------------------------------------------------------------------------
    // Operations

    void OpRead(bool fault) {
        const std::size_t length = input_.U16() % 1600;
        if (fault) nt::faults::FailNth(input_.Bit() ? nt::faults::Site::Mdl : nt::faults::Site::Packet, 1);
        if (reads_.size() >= kMaxReads) return;
        reads_.push_back(std::make_unique<Read>());
        Read& read = *reads_.back();
        read.buffer.assign(length, kUntouched);
        read.expected = read.buffer;
        const NTSTATUS started = client_.ReadAsync(read.buffer, read.overlapped);
        // The count stays from an earlier plan until a new one is set.
        const bool faulted = fault && nt::faults::InjectedCount() > 0;
        Trace("read %zu bytes: 0x%08X%s", length, static_cast<unsigned>(started), faulted ? " (fault)" : "");
        if (started == STATUS_PENDING) {
            VESK_FUZZ_CHECK(length >= kHeader && !faulted, "a read of %zu bytes was parked%s", length,
                            faulted ? " though its allocation failed" : "");
            VESK_FUZZ_CHECK(!read.overlapped.Done(), "a parked read has ended with no frame");
            parked_.push_back(&read);
            return;
        }
        read.status = faulted ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        VESK_FUZZ_CHECK(faulted || length < kHeader, "a read of %zu bytes was refused with 0x%08X", length,
                        static_cast<unsigned>(started));
        VESK_FUZZ_CHECK(read.overlapped.Done(), "a refused read has not ended");
        Ended(read, "refused read");
    }

    void OpIndicate(bool fault) {
        // The frame, its sizes those of its bytes.
        const std::size_t headerSize = input_.U8() % 24;
        const unsigned addressKind = input_.Pick(6);
        std::vector<std::uint8_t> header = input_.Fill(headerSize);
        PutAddresses(header, addressKind);
        const std::size_t packetSize = input_.U16() % 1700;
        std::size_t lookaheadSize = packetSize;
        switch (input_.Pick(3)) {
            case 0:
                break;
            case 1:
                lookaheadSize = input_.U16() % (packetSize + 1);
                break;
            case 2:
                lookaheadSize = 0;
                break;
        }
        std::vector<std::uint8_t> data = input_.Fill(packetSize);
        const unsigned cpu = input_.Pick(kProcessors);
        Plan plan = ReadPlan(input_);
        const bool reportChosen = input_.Bit();
        const std::uint16_t reportWanted = input_.U16();

        // What the driver does with it, if it reaches the binding.
        Read* taken = nullptr;
        UINT bytes = 0;
        const bool admitted = Admits(header, packetSize, lookaheadSize);
        if (admitted && !parked_.empty()) {
            taken = parked_.front();
            bytes = static_cast<UINT>(std::min(packetSize, taken->buffer.size() - kHeader));
            if (reportChosen) plan.bytesReported = static_cast<UINT>(reportWanted % (bytes + 1));
        }

        adapters::RawIndication frame;
        frame.header = header;
        frame.lookahead.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(lookaheadSize));
        frame.packetSize = static_cast<UINT>(packetSize);
        frame.data = data;
        if (fault) nt::faults::FailNth(nt::faults::Site::MdlMapping, 1);
        const std::size_t transfersBefore = adapter_->Transfers().size();
        adapter_->SetDefault(Op::Transfer, plan);
        ndis::Result<adapters::IndicationId> id = adapter_->IndicateRaw(frame, cpu);
        VESK_FUZZ_CHECK(id.ok(), "a raw indication was refused: %s", id.message().c_str());
        const unsigned reached = adapter_->WaitDelivered(id.value());
        adapter_->SetDefault(Op::Transfer, Plan{});
        const bool unmapped = fault && nt::faults::InjectedCount() > 0;
        const bool transferred = adapter_->Transfers().size() > transfersBefore;
        Trace("frame: header %zu, lookahead %zu, packet %zu, reached %u, admitted %d, %s%s", headerSize,
              lookaheadSize, packetSize, reached, admitted ? 1 : 0,
              taken == nullptr ? "no read" : "a read taken", unmapped ? " (unmapped)" : "");

        if (reached == 0) {
            VESK_FUZZ_CHECK(!unmapped && !transferred, "a frame that reached no binding was delivered");
            return;
        }
        framesIndicated_ = Add(framesIndicated_, 1);
        if (!admitted) {
            VESK_FUZZ_CHECK(!unmapped && !transferred,
                            "a frame the size rules or the filter refuse was delivered");
            return;
        }
        if (taken == nullptr) {
            framesDropped_ = Add(framesDropped_, 1);
            VESK_FUZZ_CHECK(!unmapped && !transferred, "a frame with no read parked was delivered");
            return;
        }
        parked_.pop_front();
        Read& read = *taken;
        VESK_FUZZ_CHECK(fault == unmapped, "the buffer of the read a frame took was %smapped",
                        unmapped ? "not " : "");
        if (unmapped) {
            VESK_FUZZ_CHECK(!transferred, "a transfer into a read whose buffer could not be mapped");
            read.status = STATUS_INSUFFICIENT_RESOURCES;
            read.information = 0;
            Ended(read, "unmappable read");
            return;
        }
        std::copy(header.begin(), header.end(), read.expected.begin());
        const bool fromLookahead = packetSize == lookaheadSize;
        VESK_FUZZ_CHECK(transferred == !fromLookahead, "a frame with lookahead %zu of %zu was %stransferred",
                        lookaheadSize, packetSize, transferred ? "" : "not ");
        // The lookahead lands behind the header, a transfer from byte 14 (they agree for 14 bytes).
        const std::size_t at = fromLookahead ? headerSize : kHeader;
        std::copy(data.begin(), data.begin() + bytes,
                  read.expected.begin() + static_cast<std::ptrdiff_t>(at));
        if (fromLookahead) {
            Filled(read, NDIS_STATUS_SUCCESS, bytes);
        } else if (plan.finish == ndis::Finish::Pend) {
            VESK_FUZZ_CHECK(!read.overlapped.Done(), "a read whose transfer pended has ended");
            transfers_.push_back({&read, bytes});
        } else {
            const NDIS_STATUS status = plan.status.value_or(NDIS_STATUS_SUCCESS);
            Filled(read, status, plan.bytesReported.value_or(status == NDIS_STATUS_SUCCESS ? bytes : 0));
        }
    }

    void OpCancel() {
        VESK_FUZZ_CHECK(client_.CancelIo() == STATUS_SUCCESS, "CancelIo failed");
        Trace("cancel: %zu parked reads", parked_.size());
        // Reads whose transfer pended are no longer cancellable: only the parked ones end.
        for (Read* read : parked_) Unfilled(*read, "cancelled");
        parked_.clear();
        for (const PendedTransfer& transfer : transfers_) {
            VESK_FUZZ_CHECK(!transfer.read->overlapped.Done(),
                            "a cancel ended a read being transferred into");
        }
    }

    void OpComplete() {
        const NDIS_STATUS status = ReadStatus(input_);
        const bool reportChosen = input_.Bit();
        const std::uint16_t reportWanted = input_.U16();
        const unsigned cpu = input_.Pick(kProcessors);
        if (transfers_.empty()) return;
        const PendedTransfer transfer = transfers_.front();
        transfers_.pop_front();
        std::optional<UINT> reported;
        if (reportChosen) reported = static_cast<UINT>(reportWanted % (transfer.bytes + 1));
        Trace("complete a transfer of %u bytes with 0x%08X", transfer.bytes, static_cast<unsigned>(status));
        VESK_FUZZ_CHECK(adapter_->CompleteTransfer(status, reported, cpu).ok(),
                        "no transfer pended at the adapter");
        transfer.read->overlapped.Wait();
        Filled(*transfer.read, status, reported.value_or(status == NDIS_STATUS_SUCCESS ? transfer.bytes : 0));
    }

    void OpSetting() {
        switch (input_.Pick(4)) {
            case 0:
                SetStation();
                break;
            case 1:
                SetAcceptAll(true);
                break;
            case 2:
                SetAcceptAll(false);
                break;
            case 3:
                SetFilter(ReadFilter(input_));
                break;
        }
    }

    // ---------------------------------------------------------------------------------------------
    // The model

    // Whether the driver takes a read for the frame: the size rules, then the address filter.
    bool Admits(const std::vector<std::uint8_t>& header, std::size_t packetSize,
                std::size_t lookaheadSize) const {
        if (header.size() != kHeader) return false;
        if (packetSize == 0 || lookaheadSize == 0) return false;
        if (acceptAll_) return true;
        const std::uint8_t* destination = header.data();
        const std::uint8_t* source = header.data() + 6;
        if (std::equal(station_.begin(), station_.end(), destination)) return true;
        if (std::equal(station_.begin(), station_.end(), source)) return true;
        if (std::all_of(destination, destination + 6, [](std::uint8_t b) { return b == 0xFF; })) return true;
        return destination[0] == 0x01 && destination[1] == 0x00 && destination[2] == 0x0E;
    }

    void PutAddresses(std::vector<std::uint8_t>& header, unsigned kind) const {
        auto put = [&](std::size_t at, const std::uint8_t* address, std::size_t length) {
            for (std::size_t i = 0; i < length && at + i < header.size(); ++i) header[at + i] = address[i];
        };
        const std::uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const std::uint8_t group[3] = {0x01, 0x00, 0x0E};
        switch (kind) {
            case 0:
                put(0, station_.data(), 6);
                break;  // to the station
            case 1:
                put(6, station_.data(), 6);
                break;  // from the station
            case 2:
                put(0, broadcast, 6);
                break;
            case 3:
                put(0, group, 3);
                break;
            case 4:
                put(0, kAdapterAddress, 6);
                break;  // directed to the adapter
            default:
                break;  // as given
        }
    }

    void Filled(Read& read, NTSTATUS status, UINT reported) {
        read.status = status;
        read.information = reported + kHeader;
        readsCompleted_ = Add(readsCompleted_, 1);
        bytesReceived_ = Add(bytesReceived_, static_cast<std::uint64_t>(reported) + kHeader);
        Ended(read, "filled read");
    }

    void Unfilled(Read& read, const char* how) {
        read.overlapped.Wait();
        read.status = STATUS_CANCELLED;
        read.information = 0;
        Ended(read, how);
    }

    static void Ended(Read& read, const char* what) {
        VESK_FUZZ_CHECK(read.overlapped.Done(), "a %s of %zu bytes has not ended", what, read.buffer.size());
        const client::IoStatus io = read.overlapped.Result();
        VESK_FUZZ_CHECK(io.status == read.status && io.information == read.information,
                        "a %s of %zu bytes ended with 0x%08X, Information %lu; expected 0x%08X, %lu", what,
                        read.buffer.size(), static_cast<unsigned>(io.status),
                        static_cast<unsigned long>(io.information), static_cast<unsigned>(read.status),
                        static_cast<unsigned long>(read.information));
        const auto [got, want] = std::mismatch(read.buffer.begin(), read.buffer.end(), read.expected.begin());
        VESK_FUZZ_CHECK(got == read.buffer.end(),
                        "a %s of %zu bytes holds 0x%02X at byte %td, expected 0x%02X", what,
                        read.buffer.size(), *got, got - read.buffer.begin(), *want);
    }

    void CheckStatistics() {
        const OPEN_STATISTICS stats = client_.Statistics();
        const std::uint32_t want[] = {
            0, 0, 0, framesIndicated_, framesDropped_, bytesReceived_, readsCompleted_};
        const std::uint32_t got[] = {stats.BytesSent,       stats.SendsIssued,   stats.SendsCompleted,
                                     stats.FramesIndicated, stats.FramesDropped, stats.BytesReceived,
                                     stats.ReadsCompleted};
        const char* names[] = {"BytesSent",     "SendsIssued",   "SendsCompleted", "FramesIndicated",
                               "FramesDropped", "BytesReceived", "ReadsCompleted"};
        for (int i = 0; i < 7; ++i) {
            VESK_FUZZ_CHECK(got[i] == want[i], "statistics: %s is %u, expected %u", names[i], got[i],
                            want[i]);
        }
    }

    void SetStation() {
        std::span<const std::uint8_t> bytes = input_.Bytes(6);
        testbench::MacAddress address{};
        std::copy(bytes.begin(), bytes.end(), address.begin());
        VESK_FUZZ_CHECK(client_.SetStationAddress(address) == STATUS_SUCCESS,
                        "setting the station address failed");
        station_ = address;
    }

    void SetAcceptAll(bool on) {
        VESK_FUZZ_CHECK(client_.AcceptAll(on) == STATUS_SUCCESS, "setting accept-all failed");
        acceptAll_ = on;
    }

    void SetFilter(ULONG filter) {
        // The adapter answers the set; NDIS refuses bits it does not know.
        Trace("packet filter 0x%08X: 0x%08X", static_cast<unsigned>(filter),
              static_cast<unsigned>(client_.SetPacketFilter(filter)));
    }

    Input& input_;
    testbench::Bench* bench_ = nullptr;  // the kept machine's
    adapters::ScriptedAdapter* adapter_ = nullptr;
    Baseline baseline_;
    testbench::VeskClient client_;
    std::vector<std::unique_ptr<Read>> reads_;
    std::deque<Read*> parked_;
    std::deque<PendedTransfer> transfers_;
    testbench::MacAddress station_{};
    bool acceptAll_ = false;
    std::uint32_t framesIndicated_ = 0, framesDropped_ = 0, bytesReceived_ = 0, readsCompleted_ = 0;
};

}  // namespace
}  // namespace vesk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::fuzz::Input input(data, size);
    vesk::fuzz::Session session(input);
    session.Run();
    return 0;
}
