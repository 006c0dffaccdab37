// An adapter for benchmarks: it finishes every operation at once with success and records
// nothing, so that what a benchmark measures is the driver and the stand-in, not a test adapter's
// bookkeeping. Frames come from FrameSource, one indication record reused for every frame.
#pragma once

#include <ndis.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ndis/adapter.hpp"
#include "ndis/result.hpp"

namespace vesk::bench {

struct SinkAdapterOptions {
    ndis::AdapterOptions adapter;  // name, medium, addresses, sizes: checked when it registers
};

class SinkAdapter final : public ndis::Adapter {
public:
    // Makes the adapter and registers it with NDIS. PASSIVE_LEVEL, with a machine running.
    static ndis::Result<std::unique_ptr<SinkAdapter>> Create(const SinkAdapterOptions& options);
    ~SinkAdapter() override;

    ndis::AdapterPort& Port() noexcept { return *port_; }

    void Registered(ndis::AdapterPort& port) override { registered_ = &port; }
    ndis::Outcome Open(ndis::Binding& binding) override;
    ndis::Outcome Close(ndis::Binding& binding) override;
    ndis::Outcome Send(ndis::Binding& binding, PNDIS_PACKET packet) override;
    ndis::Outcome Request(ndis::Binding& binding, PNDIS_REQUEST request) override;
    ndis::Outcome Reset(ndis::Binding& binding) override;
    ndis::TransferOutcome Transfer(ndis::Binding& binding, PNDIS_PACKET packet, UINT byteOffset,
                                   UINT bytesToTransfer) override;

private:
    SinkAdapter() = default;
    ndis::AdapterPort* registered_ = nullptr;  // known from Registered on
    std::unique_ptr<ndis::AdapterPort> port_;
};

// Indicates frames on one processor and waits until each is delivered, with one record that it
// owns and reuses: nothing is allocated per frame on this side.
class FrameSource {
public:
    explicit FrameSource(ndis::AdapterPort& port, unsigned cpu = 0) : port_(port), cpu_(cpu) {}
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // A whole frame (header and data); returns the bindings it reached.
    unsigned Indicate(std::span<const std::uint8_t> frame);
    // A raw indication of the given parts.
    unsigned IndicateRaw(const ndis::RawFrame& frame);

private:
    void Arm();
    static void Delivered(ndis::Indication& indication);
    unsigned Wait();

    ndis::AdapterPort& port_;
    const unsigned cpu_;
    ndis::Indication indication_;
    std::mutex mutex_;
    std::condition_variable deliveredChanged_;
    bool delivered_ = false;  // guarded by mutex_
};

}  // namespace vesk::bench
