// The common part of adapters backed by a real device or file (TAP, live interface, capture
// file): registration with NDIS, the standard OIDs, sends handed to the device, and a reader
// thread that indicates what the device delivers on one adapter processor at DISPATCH_LEVEL.
//
// Received frames travel in a fixed set of slots: the reader takes a free slot, fills it from the
// device and indicates it; the slot comes back when every binding has had the frame. All
// indications of an adapter go to one processor, so bindings see frames in the device's order.
// When every slot is in flight the reader waits, and the device's own buffer takes the excess.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ndis/adapter.hpp"
#include "ndis/result.hpp"
#include "nt/host/host_resources.hpp"

namespace vesk::adapters {

struct HostAdapterCounters {
    std::uint64_t framesReceived = 0;   // frames the device delivered
    std::uint64_t framesIndicated = 0;  // of those, indicated to NDIS
    std::uint64_t framesRefused = 0;    // of those, not indicatable (shorter than a header or too long)
    std::uint64_t sendsSucceeded = 0;   // frames the device took
    std::uint64_t sendsFailed = 0;      // sends refused, by the medium's size rule or by the device
};

// Called once, from the reader thread, when the reader stops by itself: at the end of the input
// (problem empty) or at an error that ends it (problem says what).
using InputEndHandler = std::function<void(const std::string& problem)>;

struct HostAdapterOptions {
    // Name, addresses, maximumFrameSize (the device's MTU) and largestFrame (what the device can
    // bring, a VLAN tag included).
    ndis::AdapterOptions adapter;
    unsigned cpu = 0;              // the adapter processor every indication runs on
    unsigned slots = 64;           // frames in flight towards NDIS at once; 1 to 4096
    InputEndHandler inputEnded;    // may be empty
};

class HostAdapter : public ndis::Adapter {
public:
    ~HostAdapter() override;
    HostAdapter(const HostAdapter&) = delete;
    HostAdapter& operator=(const HostAdapter&) = delete;

    ndis::AdapterPort& Port() noexcept { return *port_; }
    const HostAdapterOptions& Options() const noexcept { return options_; }
    HostAdapterCounters Counters() const;
    // The longest frame the adapter brings whole, header and VLAN tag included: what a reader's
    // buffers need to hold every frame (a capture's default snapshot length). A longer frame is
    // counted refused, never indicated cut.
    std::size_t LargestFrame() const noexcept { return ndis::LargestFrame(options_.adapter); }
    // The first problem the adapter met (device errors, refused frames, failed sends), or empty.
    std::string Problem() const;

    ndis::Outcome Open(ndis::Binding& binding) override;
    ndis::Outcome Close(ndis::Binding& binding) override;
    // Frames shorter than the header or longer than header + maximumFrameSize get
    // NDIS_STATUS_INVALID_PACKET; the rest go to Transmit.
    ndis::Outcome Send(ndis::Binding& binding, PNDIS_PACKET packet) final;
    ndis::Outcome Request(ndis::Binding& binding, PNDIS_REQUEST request) override;
    ndis::Outcome Reset(ndis::Binding& binding) override;
    ndis::TransferOutcome Transfer(ndis::Binding& binding, PNDIS_PACKET packet, UINT byteOffset,
                                   UINT bytesToTransfer) override;

protected:
    // `what` names the device in reports ("tap vesk0").
    HostAdapter(std::string what, const HostAdapterOptions& options);

    // Registers with NDIS and starts `reader` on its own thread. Call once, last in Create.
    ndis::Result<void> Start(std::function<void()> reader);
    // Stops the reader (Stopping() turns true, the wake descriptor is readable), joins it, then
    // deregisters. Derived adapters call it first in their destructor, before their device closes.
    void Shutdown() noexcept;

    // Hands one frame to the device, from any thread at up to DISPATCH_LEVEL; must not wait.
    virtual NDIS_STATUS Transmit(std::span<const std::uint8_t> frame) = 0;

    // Reader side. A free slot's buffer, waiting for one to come back when all are in flight;
    // empty when the adapter is stopping. It holds one byte more than LargestFrame(), so that a
    // device that cuts a longer frame to the buffer it is given shows it by filling it.
    std::span<std::uint8_t> TakeSlot();
    // Indicates the first `length` bytes of the slot TakeSlot gave, and gives the slot up; a
    // length past LargestFrame() is counted refused, with the problem noted.
    void IndicateSlot(std::size_t length);
    // Gives the slot TakeSlot gave back unused.
    void ReturnUnusedSlot();
    // Reader side, for a device that hands over many frames at once and keeps their bytes until
    // they come back (a receive ring): counts `received` frames the device delivered, of which
    // `refused` could not be indicated (`problem` says why the first was not).
    void CountReceived(std::uint64_t received, std::uint64_t refused, const std::string& problem);
    // Indicates `frames` (built with Port().Frame) as one burst in one work item on the adapter
    // processor; `indication.delivered` must call BurstDelivered. False when NDIS refused it (the
    // frames are counted refused and the record is the caller's again).
    bool IndicateBurst(ndis::Indication& indication, std::span<const ndis::RawFrame> frames);
    // A burst's frames have reached the bindings. Wakes the reader's waits when `wake` is true
    // (what the reader waits for may have come) or when no burst is in flight any more.
    void BurstDelivered(bool wake);
    bool Stopping() const noexcept;
    // Frames indicated and not yet delivered; only inside a WaitFor condition (the lock held).
    unsigned FramesInFlight() const noexcept { return inFlight_; }
    // Waits until ready() (called with the adapter's lock held) is true, the deadline passes or
    // the adapter stops; returns false only when it stops. WakeReader makes it look again.
    bool WaitFor(const std::function<bool()>& ready,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    void WakeReader();
    int WakeDescriptor() const noexcept { return wake_.Get(); }
    // The reader's end: records the problem (if any) and calls the input-end handler once.
    void EndInput(const std::string& problem);
    void NoteProblem(const std::string& problem);
    void CountSend(bool succeeded);

    const std::string& What() const noexcept { return what_; }

private:
    struct Slot;
    static void Delivered(ndis::Indication& indication);

    std::string what_;
    HostAdapterOptions options_;
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<ndis::AdapterPort> port_;
    nt::host::Descriptor wake_;  // an eventfd: readable once the adapter is stopping
    nt::host::Thread reader_;

    mutable std::mutex lock_;        // guards everything below
    std::condition_variable freed_;  // a slot came back or the adapter is stopping
    Slot* free_ = nullptr;
    Slot* taken_ = nullptr;  // the reader's slot between TakeSlot and IndicateSlot
    unsigned inFlight_ = 0;  // slots indicated and not yet delivered
    bool stopping_ = false;
    bool ended_ = false;
    std::string problem_;
    HostAdapterCounters counters_;
};

}  // namespace vesk::adapters
