// A simulated Ethernet adapter that carries a steady, seeded mix of traffic (see TrafficMix). It
// finishes every operation at once: sends are recorded and succeed unless the frame is longer than
// the medium carries; requests get the standard OID answers; transfers copy from the frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "adapters/traffic/traffic_mix.hpp"
#include "ndis/adapter.hpp"
#include "ndis/result.hpp"

namespace vesk::adapters {

struct TrafficAdapterOptions {
    ndis::AdapterOptions adapter;  // name, medium, addresses; the station address is the mix's station
    TrafficOptions traffic;        // what the adapter receives
};

// One frame a binding sent through the adapter.
struct TransmittedFrame {
    std::vector<std::uint8_t> bytes;
    NDIS_STATUS status;
};

class TrafficAdapter final : public ndis::Adapter {
public:
    // Registers the adapter; an error says what is wrong with the options or the registration.
    static ndis::Result<std::unique_ptr<TrafficAdapter>> Create(const TrafficAdapterOptions& options);
    ~TrafficAdapter() override;

    // Receives the next frame of the mix: indicates it on processor `cpu` and returns once every
    // binding that admitted it has had it. PASSIVE_LEVEL.
    ndis::Result<FrameInfo> ReceiveNext(unsigned cpu = 0);
    // The bytes of the frame ReceiveNext last indicated.
    std::vector<std::uint8_t> LastFrame() const;

    std::vector<TransmittedFrame> Sent() const;
    ndis::AdapterPort& Port() noexcept { return *port_; }

    ndis::Outcome Open(ndis::Binding& binding) override;
    ndis::Outcome Close(ndis::Binding& binding) override;
    ndis::Outcome Send(ndis::Binding& binding, PNDIS_PACKET packet) override;
    ndis::Outcome Request(ndis::Binding& binding, PNDIS_REQUEST request) override;
    ndis::Outcome Reset(ndis::Binding& binding) override;
    ndis::TransferOutcome Transfer(ndis::Binding& binding, PNDIS_PACKET packet, UINT byteOffset,
                                   UINT bytesToTransfer) override;

private:
    explicit TrafficAdapter(const TrafficAdapterOptions& options);
    static void Delivered(ndis::Indication& indication);

    TrafficAdapterOptions options_;
    TrafficMix mix_;
    std::unique_ptr<ndis::AdapterPort> port_;
    std::vector<std::uint8_t> frame_;
    std::size_t frameLength_ = 0;
    ndis::Indication indication_;

    mutable std::mutex mutex_;  // guards sent_ and delivered_
    std::condition_variable deliveredCv_;
    bool delivered_ = false;
    std::vector<TransmittedFrame> sent_;
};

}  // namespace vesk::adapters
