// The adapter side of the NDIS stand-in: what a simulated network adapter implements, how it
// registers under a device name, how it finishes the operations its bindings hand it, and how it
// indicates received frames to them.
//
// An adapter derives from Adapter and registers with AdapterPort::Register. NDIS then calls its
// operations for every binding a protocol opens on it; each operation answers with an Outcome that
// says how it finishes:
//   Finish::Now           the NDIS call returns the outcome's status; no completion handler runs
//                         (the protocol calls its own, as it does for any status but pending);
//   Finish::Pend          the NDIS call returns NDIS_STATUS_PENDING; later the adapter calls the
//                         matching Complete* below, and the protocol's completion handler runs on
//                         the processor it names, at DISPATCH_LEVEL;
//   Finish::BeforeReturn  the completion handler runs on the outcome's processor with the
//                         outcome's status before the NDIS call returns NDIS_STATUS_PENDING. A
//                         caller that is itself a processor thread cannot wait for another one, so
//                         there the handler runs on the caller's processor, still before return.
#pragma once

#include <ndis.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ndis/result.hpp"
#include "nt/core/processors.hpp"

namespace vesk::ndis {

using MacAddress = std::array<std::uint8_t, 6>;

// The header of a frame on the media this stand-in indicates frames for (802.3, DIX and WAN).
inline constexpr UINT kEthernetHeaderSize = 14;

struct AdapterOptions {
    // "\Device\<name>", what NdisOpenAdapter looks for; unique among registered adapters, case
    // ignored.
    std::u16string deviceName;
    // The one medium the adapter has.
    NDIS_MEDIUM medium = NdisMedium802_3;
    // The current address, which directed frames are sent to; not a group address.
    MacAddress stationAddress{0x02, 0, 0, 0, 0, 1};
    // The burned-in address; not a group address.
    MacAddress permanentAddress{0x02, 0, 0, 0, 0, 1};
    // The most data bytes an indication's lookahead holds; 1 to maximumFrameSize.
    UINT lookaheadSize = 256;
    // The most data bytes behind the header; 1 to 65521, so that a frame fits 65535 bytes.
    UINT maximumFrameSize = 1500;
    // The longest frame the adapter indicates, header and any VLAN tag included, as a NIC that
    // leaves tags in the frame indicates frames longer than its MTU allows; 0: header +
    // maximumFrameSize. Otherwise at least that and at most 65535. Sends keep to the MTU.
    UINT largestFrame = 0;
    // OID_GEN_LINK_SPEED, in units of 100 bit/s; not 0.
    ULONG linkSpeed = 1'000'000;
    // OID_GEN_MEDIA_CONNECT_STATUS at registration.
    bool connected = true;
    // Room in the multicast list; at most 1024.
    UINT multicastListSize = 32;
    // The multicast list at registration: group addresses, at most multicastListSize of them.
    std::vector<MacAddress> multicastList;
};

// The longest frame an adapter with `options` indicates (see largestFrame).
inline UINT LargestFrame(const AdapterOptions& options) noexcept {
    return options.largestFrame != 0 ? options.largestFrame : kEthernetHeaderSize + options.maximumFrameSize;
}

// What is wrong with `options`, or an empty text when they are usable.
std::string AdapterOptionsProblem(const AdapterOptions& options);

enum class Finish : std::uint8_t { Now, Pend, BeforeReturn };

struct Outcome {
    Finish finish = Finish::Now;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;  // Now and BeforeReturn: the operation's status
    unsigned cpu = 0;                          // BeforeReturn: the processor (modulo the count)
};

struct TransferOutcome {
    Finish finish = Finish::Now;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;  // Now and BeforeReturn: the transfer's status
    // Now and BeforeReturn: the BytesTransferred reported. Empty: the bytes copied, or 0 when
    // the transfer fails.
    std::optional<UINT> bytesReported;
    unsigned cpu = 0;  // BeforeReturn: the processor (modulo the count)
};

// NDIS's record of one binding of a protocol to an adapter. Adapters see it only by reference,
// from the call of Open to the completion of Close, and through the calls below.
class Binding;

std::uint64_t BindingId(const Binding& binding) noexcept;  // 1, 2, ... in order of opening, per machine
ULONG PacketFilter(const Binding& binding) noexcept;       // 0 when opened; set by the protocol
std::u16string ProtocolName(const Binding& binding);

// What a simulated adapter implements. NDIS calls these in the protocol's thread at the
// protocol's IRQL: PASSIVE_LEVEL for Open and Close, up to DISPATCH_LEVEL for the others, and
// Transfer on the indicating processor inside a receive indication. None may wait.
class AdapterPort;

class Adapter {
public:
    virtual ~Adapter() = default;

    // Called once by AdapterPort::Register with the new port, before any protocol hears of the
    // adapter (bind calls may open bindings and make requests at once).
    virtual void Registered(AdapterPort& port) { (void)port; }

    virtual Outcome Open(Binding& binding) = 0;
    // The binding receives no more indications from the moment Close is called. Its close
    // finishes only when every handler call of the binding already running has returned.
    virtual Outcome Close(Binding& binding) = 0;
    // The packet is NDIS's to lend: read it (PacketLength, CopyFromPacket) until the send is
    // finished. Failing a frame the medium cannot carry is the adapter's to do.
    virtual Outcome Send(Binding& binding, PNDIS_PACKET packet) = 0;
    // Every request but a query of the per-binding packet filter, which NDIS answers. A set of
    // the packet filter arrives checked, with BytesRead already 4; it takes effect for the binding
    // when it finishes with NDIS_STATUS_SUCCESS. AnswerStandardOid answers the usual OIDs.
    virtual Outcome Request(Binding& binding, PNDIS_REQUEST request) = 0;
    virtual Outcome Reset(Binding& binding) = 0;
    // NDIS has already copied the frame's data into the packet's buffers when it asks; the
    // adapter only decides how the transfer finishes and what it reports.
    virtual TransferOutcome Transfer(Binding& binding, PNDIS_PACKET packet, UINT byteOffset,
                                     UINT bytesToTransfer) = 0;
};

// Finishing what the adapter answered with Finish::Pend. The protocol's completion handler runs on
// processor `cpu` (modulo the count) at DISPATCH_LEVEL. Completing something that is not pending at
// the adapter is reported as "ndis.adapter-bad-completion" and changes nothing.
void CompleteOpen(Binding& binding, NDIS_STATUS status, unsigned cpu = 0);
void CompleteClose(Binding& binding, NDIS_STATUS status, unsigned cpu = 0);
void CompleteSend(Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status, unsigned cpu = 0);
// `bytesReported` empty: the bytes NDIS copied when the transfer was started, or 0 when `status`
// is a failure.
void CompleteTransfer(Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status,
                      std::optional<UINT> bytesReported = std::nullopt, unsigned cpu = 0);
void CompleteRequest(Binding& binding, PNDIS_REQUEST request, NDIS_STATUS status, unsigned cpu = 0);
void CompleteReset(Binding& binding, NDIS_STATUS status, unsigned cpu = 0);

// A packet's bytes, read through its buffer chain (StartVa + ByteOffset, ByteCount, Next).
UINT PacketLength(PNDIS_PACKET packet) noexcept;
// Copies up to out.size() bytes from `offset` on; returns how many were copied.
std::size_t CopyFromPacket(PNDIS_PACKET packet, std::size_t offset, std::span<std::uint8_t> out) noexcept;

// A frame as a raw indication hands it to the bindings, sizes taken from the bytes given.
struct RawFrame {
    std::span<const std::uint8_t> header;     // HeaderBuffer; HeaderBufferSize is its size
    std::span<const std::uint8_t> lookahead;  // LookAheadBuffer; LookaheadBufferSize is its size
    UINT packetSize = 0;                      // PacketSize as indicated; free to disagree with the bytes
    std::span<const std::uint8_t> data;       // what NdisTransferData copies from (offset 0 is the
                                              // first byte behind the header); empty: the lookahead
};

class AdapterRecord;

// One received frame on its way to the bindings: a record the adapter owns and hands to
// AdapterPort::Indicate. The record, and the bytes it was given, must stay alive and unchanged
// until `delivered` has been called; a record carries one indication at a time.
class Indication {
public:
    Indication() = default;
    Indication(const Indication&) = delete;
    Indication& operator=(const Indication&) = delete;

    // Called on the indicating processor once every admitted binding has had the frame. From
    // then the record is the adapter's again: the routine may reuse or free it.
    void (*delivered)(Indication& self) = nullptr;
    void* context = nullptr;       // the adapter's, never touched by NDIS
    unsigned bindingsReached = 0;  // set before `delivered`: bindings whose receive handler ran
    // Set before `delivered`, in order of delivery: what each binding's ReceiveHandler returned,
    // for the first kStatusesKept bindings. NDIS itself does nothing with that status.
    static constexpr unsigned kStatusesKept = 8;
    NDIS_STATUS receiveStatuses[kStatusesKept] = {};

    bool InFlight() const noexcept { return inFlight_.load(std::memory_order_acquire); }

private:
    friend class AdapterRecord;
    struct Work {
        nt::Dpc dpc;  // first, so that the processor's Dpc& is this record
        Indication* owner = nullptr;
    };
    Work work_;
    AdapterRecord* adapter_ = nullptr;
    RawFrame frame_;                   // a single indication's frame; `frames_` points at it
    std::span<const RawFrame> frames_;  // the frames this indication carries, in order
    std::atomic<bool> inFlight_{false};
};

// Counters NDIS keeps for an adapter, the basis of its statistics OIDs.
struct AdapterCounters {
    ULONG sendsSucceeded = 0;   // OID_GEN_XMIT_OK: sends finished with NDIS_STATUS_SUCCESS
    ULONG sendsFailed = 0;      // OID_GEN_XMIT_ERROR: sends finished with any other status
    ULONG framesIndicated = 0;  // OID_GEN_RCV_OK: frames the adapter indicated
};

// An adapter's registration with NDIS. Destroying it deregisters the adapter: on a machine of
// version 5.1 or later every binding whose protocol has an unbind handler is unbound first (see
// detail::UnbindAll: the destructor waits for each unbind and the close it makes, so operations
// the adapter pended must be completed by another thread meanwhile); then it waits for the
// indications and handler calls in flight. Bindings still open then (a protocol without an unbind
// handler, an unbind that failed) are reported as "ndis.adapter-removed-with-bindings". NDIS's
// record of the adapter outlives the port while any binding record still names it (an operation a
// protocol closed with left at the adapter), so that the adapter's late completion is safe.
class AdapterPort {
public:
    // Registers `adapter` (which must outlive the port) under options.deviceName. PASSIVE_LEVEL,
    // with a machine running. On a machine that reports version 5.1 or later, every registered
    // protocol with a bind handler gets a bind call for the new adapter before this returns.
    static Result<std::unique_ptr<AdapterPort>> Register(Adapter& adapter, const AdapterOptions& options);
    ~AdapterPort();
    AdapterPort(const AdapterPort&) = delete;
    AdapterPort& operator=(const AdapterPort&) = delete;

    const AdapterOptions& Options() const noexcept;

    // Indicates `frame` (the 14-byte header, then the data) on processor `cpu` at DISPATCH_LEVEL:
    // every open binding whose packet filter admits it gets ReceiveHandler with the header, a
    // lookahead of min(lookaheadSize, data length) and PacketSize = data length, then
    // ReceiveCompleteHandler. Refused: a medium without 14-byte headers, a frame shorter than the
    // header or longer than LargestFrame(options), a record still in flight.
    Result<void> Indicate(Indication& indication, unsigned cpu, std::span<const std::uint8_t> frame);
    // Indicates `frame` as given, for size rules and fuzzing. A header of 6 bytes or more is
    // judged by the filters by its first 6 bytes; a shorter one reaches every open binding whose
    // filter is not 0. Refused: sizes that do not fit a UINT, a record still in flight.
    Result<void> IndicateRaw(Indication& indication, unsigned cpu, const RawFrame& frame);
    // Indicates every frame of `frames` in turn in one work item on processor `cpu`, as a NIC's
    // deferred procedure call indicates all it has received: each frame goes to the bindings as
    // IndicateRaw would send it, and `delivered` runs once, after the last, with bindingsReached
    // the sum over the frames. The frames and their bytes are the caller's and must stay unchanged
    // until then. Refused: an empty burst, sizes that do not fit a UINT, a record still in flight.
    Result<void> IndicateBurst(Indication& indication, unsigned cpu, std::span<const RawFrame> frames);
    // The parts Indicate hands the bindings for a whole frame (header, lookahead, data), with its
    // checks: for building the frames of a burst.
    Result<RawFrame> Frame(std::span<const std::uint8_t> frame) const;

    bool Connected() const noexcept;
    void SetConnected(bool connected) noexcept;
    std::vector<MacAddress> MulticastList() const;
    // Replaces the multicast list; refused when longer than multicastListSize or holding an
    // address that is not a group address.
    Result<void> SetMulticastList(std::span<const MacAddress> list);
    AdapterCounters Counters() const noexcept;
    std::size_t OpenBindings() const;  // bindings opened and not yet closed

private:
    explicit AdapterPort(std::unique_ptr<AdapterRecord> record);
    std::unique_ptr<AdapterRecord> record_;
};

}  // namespace vesk::ndis
