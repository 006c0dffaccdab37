/*
 * Feeds frames generated by a TrafficMix to NDIS and records what bindings send. A receive fills
 * one reusable buffer, indicates it through the port and blocks until the Delivered callback sets
 * delivered_ under mutex_, which also guards the sent list. The buffer, its length and the
 * indication are used outside that lock, so receives must run one at a time.
 */
#include "adapters/traffic/traffic_adapter.hpp"

#include "ndis/standard_oids.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::adapters {

ndis::Result<std::unique_ptr<TrafficAdapter>> TrafficAdapter::Create(const TrafficAdapterOptions& options) {
    if (auto problem = CheckTrafficOptions(options.traffic); !problem.empty()) {
        return ndis::Error{"traffic: " + problem};
    }
    // The mix builds to-station and from-station frames with its own copy of the address, so a
    // mismatch would label frames as the station's that the registered adapter does not own.
    if (options.adapter.stationAddress != options.traffic.station) {
        return ndis::Error{"traffic: the mix's station must be the adapter's station address"};
    }
    std::unique_ptr<TrafficAdapter> adapter(new TrafficAdapter(options));
    auto port = ndis::AdapterPort::Register(*adapter, options.adapter);
    if (!port) return ndis::Error{port.message()};
    adapter->port_ = std::move(port).value();
    return adapter;
}

TrafficAdapter::TrafficAdapter(const TrafficAdapterOptions& options)
    : options_(options), mix_(options.traffic), frame_(TrafficMix::kMaxFrame) {
    indication_.delivered = &TrafficAdapter::Delivered;
    indication_.context = this;
}

// port_ is declared before the buffer, indication and mutex, so default destruction would drop it
// after them; resetting it here ends the port while they still exist.
TrafficAdapter::~TrafficAdapter() { port_.reset(); }

void TrafficAdapter::Delivered(ndis::Indication& indication) {
    auto* self = static_cast<TrafficAdapter*>(indication.context);
    // Waking under the lock keeps ReceiveNext from returning, and the adapter from being destroyed
    // by its caller, while deliveredCv_ is still in use here.
    std::unique_lock lock(self->mutex_);
    self->delivered_ = true;
    nt::sched::Wake(self->deliveredCv_);
}

ndis::Result<FrameInfo> TrafficAdapter::ReceiveNext(unsigned cpu) {
    FrameInfo info = mix_.Next(frame_);
    frameLength_ = info.length;
    {
        // Cleared before Indicate because Delivered may run before that call returns; clearing it
        // later could erase the signal and leave the wait without an end.
        std::unique_lock lock(mutex_);
        delivered_ = false;
    }
    auto indicated = port_->Indicate(indication_, cpu, std::span(frame_.data(), info.length));
    if (!indicated) return ndis::Error{indicated.message()};
    std::unique_lock lock(mutex_);
    nt::sched::Wait(lock, deliveredCv_, [this] { return delivered_; });
    return info;
}

std::vector<std::uint8_t> TrafficAdapter::LastFrame() const {
    return {frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(frameLength_)};
}

std::vector<TransmittedFrame> TrafficAdapter::Sent() const {
    std::unique_lock lock(mutex_);
    return sent_;
}

ndis::Outcome TrafficAdapter::Open(ndis::Binding&) { return {}; }
ndis::Outcome TrafficAdapter::Close(ndis::Binding&) { return {}; }
ndis::Outcome TrafficAdapter::Reset(ndis::Binding&) { return {}; }

ndis::Outcome TrafficAdapter::Send(ndis::Binding&, PNDIS_PACKET packet) {
    TransmittedFrame frame;
    frame.bytes.resize(ndis::PacketLength(packet));
    ndis::CopyFromPacket(packet, 0, frame.bytes);
    // maximumFrameSize excludes the header: with 1500 and a 14-byte header, 14 to 1514 bytes
    // succeed. A frame outside the range is still recorded, with its failure status.
    const bool fits = frame.bytes.size() >= ndis::kEthernetHeaderSize &&
                      frame.bytes.size() <= ndis::kEthernetHeaderSize + options_.adapter.maximumFrameSize;
    frame.status = fits ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_PACKET;
    const NDIS_STATUS status = frame.status;
    std::unique_lock lock(mutex_);
    sent_.push_back(std::move(frame));
    return {ndis::Finish::Now, status};
}

ndis::Outcome TrafficAdapter::Request(ndis::Binding& binding, PNDIS_REQUEST request) {
    return {ndis::Finish::Now, ndis::AnswerStandardOid(*port_, binding, *request)};
}

ndis::TransferOutcome TrafficAdapter::Transfer(ndis::Binding&, PNDIS_PACKET, UINT, UINT) { return {}; }

}  // namespace vesk::adapters
