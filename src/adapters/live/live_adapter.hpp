// An adapter on an existing Linux interface (one end of a veth pair, say), through an AF_PACKET
// socket of its own: promiscuous, the frames that arrive and, unless indicateOutgoing is off, the
// frames this host sends out of the interface (as NDIS loops a send back to the other bindings
// whose filter takes it; what the adapter itself sends is not looped back to it), received into a
// TPACKET_V3 ring of the buffer size asked for; sends go out with send(2) on the same socket. The
// station address and the MTU are the interface's; frames come whole up to the MTU behind the
// header with a VLAN tag on top (LargestFrame()), the tag put back where the device took it out.
//
// The kernel fills the ring block by block and hands a block over when it is full or 1 ms after
// its first frame. A block is the smallest (a page or more) that holds the largest frame, so that
// at a low rate, where each block goes over with a frame or two, the ring still holds many. The reader indicates each block's frames straight from the ring, in bursts of
// up to kBurstFrames frames, each burst one work item on the adapter processor, as a NIC's
// deferred procedure call indicates what it has received; a block goes back to the kernel once
// every burst of it has reached the bindings. The kernel drops what finds no free block. With
// framesWanted the reader also paces itself by the reader of the frames: it indicates no more than
// that can take and leaves the rest in the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "adapters/host/host_adapter.hpp"

namespace vesk::adapters {

struct LiveAdapterOptions {
    std::string interfaceName;  // an existing interface
    std::string ndisName;       // "\Device\<ndisName>"; empty: the interface name
    unsigned bufferBytes = 8u << 20;  // the kernel's receive ring, rounded to whole blocks
    unsigned cpu = 0;
    unsigned slots = 64;  // bursts in flight towards NDIS at once; 1 to 4096
    // The frames this host sends out of the interface are indicated too, as tcpdump captures
    // them; false: only the frames that arrive.
    bool indicateOutgoing = true;
    // The frames that arrive on the interface; false (with indicateOutgoing): only what this host
    // sends out of it.
    bool indicateIncoming = true;
    InputEndHandler inputEnded;
    // When set: how many more frames the reader of the frames can take now (its reads parked and
    // not yet filled). The adapter then indicates no more than that, less the frames on their way,
    // and leaves the rest in the ring until Grant says more can be taken.
    std::function<std::size_t()> framesWanted;
};

struct LiveCaptureCounters {
    std::uint64_t kernelDropped = 0;  // frames the kernel dropped for want of a free ring block
};

class LiveAdapter final : public HostAdapter {
public:
    static constexpr std::size_t kBurstFrames = 32;

    // The error names the interface and the cause: no such interface, no permission (needs
    // CAP_NET_RAW), the interface down, not an Ethernet interface.
    static ndis::Result<std::unique_ptr<LiveAdapter>> Create(const LiveAdapterOptions& options);
    ~LiveAdapter() override;

    LiveCaptureCounters CaptureCounters() const;
    // The reader of the frames can take more (see framesWanted).
    void Grant();

private:
    struct Block;
    struct Burst;
    class Ring;
    LiveAdapter(const HostAdapterOptions& options, std::string interfaceName);
    ndis::Result<void> OpenRing(const LiveAdapterOptions& options, int interfaceIndex);
    NDIS_STATUS Transmit(std::span<const std::uint8_t> frame) override;
    void Read();
    // Indicates the frames of a block the kernel handed over; false when the adapter is stopping.
    bool IndicateBlock(Block& block);
    // Waits until `block` is the kernel's again; false when the adapter is stopping.
    bool AwaitRelease(Block& block);
    Burst* TakeBurst();
    // Frames the next burst may carry, at least one; 0 when the adapter is stopping.
    std::size_t AwaitAllowance();
    // framesWanted less the frames on their way; whether that is enough to go on after a wait.
    std::int64_t Allowance();
    bool AllowanceEnough();
    void SendBurst(Burst& burst);
    static void BurstDone(ndis::Indication& indication);
    // True when it was the last hold: the block is the kernel's again.
    bool DropHold(Block& block) noexcept;

    std::string interfaceName_;
    nt::host::Descriptor socket_;
    std::unique_ptr<Ring> ring_;
    std::unique_ptr<Block[]> blocks_;
    std::size_t blockCount_ = 0;
    std::unique_ptr<Burst[]> bursts_;
    std::mutex burstLock_;  // guards freeBursts_ and freeCount_
    Burst* freeBursts_ = nullptr;
    unsigned freeCount_ = 0;
    unsigned burstRefill_ = 1;  // a reader out of bursts waits until this many are free again
    std::atomic<Block*> awaited_{nullptr};  // the block the reader waits for the bindings to give back
    std::function<std::size_t()> framesWanted_;
    std::atomic<std::int64_t> framesInFlight_{0};  // in bursts not yet delivered
    std::atomic<bool> allowanceAwaited_{false};     // the reader waits for framesWanted to grow
    std::atomic<std::size_t> wantedMost_{0};        // the most framesWanted said, below plenty
    std::size_t frameLimit_ = 0;  // LargestFrame(): a longer frame is counted refused, not cut
    bool indicateOutgoing_ = true;
    bool indicateIncoming_ = true;

    mutable std::mutex statsLock_;     // guards kernelDropped_, and reading the kernel's counters
    mutable std::uint64_t kernelDropped_ = 0;
};

}  // namespace vesk::adapters
