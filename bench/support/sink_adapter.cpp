/*
 * Provides an adapter that completes its operations immediately, and a source that indicates one
 * frame at a time and waits for it. Both FrameSource entry points follow the same path: Arm resets
 * the shared record and flag, the port starts the indication, and Wait blocks until Delivered sets
 * the flag. Calls on one source must not overlap.
 */
#include "support/sink_adapter.hpp"

#include <stdexcept>
#include <string>

#include "ndis/standard_oids.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::bench {

ndis::Result<std::unique_ptr<SinkAdapter>> SinkAdapter::Create(const SinkAdapterOptions& options) {
    std::unique_ptr<SinkAdapter> adapter(new SinkAdapter());
    auto port = ndis::AdapterPort::Register(*adapter, options.adapter);
    // On failure the unique_ptr frees the unregistered adapter, whose port_ is still null.
    if (!port.ok()) return ndis::Error{"SinkAdapter: " + port.message()};
    adapter->port_ = std::move(port).value();
    return adapter;
}

SinkAdapter::~SinkAdapter() { port_.reset(); }

ndis::Outcome SinkAdapter::Open(ndis::Binding&) { return {}; }
ndis::Outcome SinkAdapter::Close(ndis::Binding&) { return {}; }
ndis::Outcome SinkAdapter::Send(ndis::Binding&, PNDIS_PACKET) { return {}; }
ndis::Outcome SinkAdapter::Reset(ndis::Binding&) { return {}; }

ndis::Outcome SinkAdapter::Request(ndis::Binding& binding, PNDIS_REQUEST request) {
    // Uses registered_ and not port_, which Create fills only after Register has returned.
    return {ndis::Finish::Now, ndis::AnswerStandardOid(*registered_, binding, *request)};
}

ndis::TransferOutcome SinkAdapter::Transfer(ndis::Binding&, PNDIS_PACKET, UINT, UINT) { return {}; }

unsigned FrameSource::Indicate(std::span<const std::uint8_t> frame) {
    Arm();
    ndis::Result<void> started = port_.Indicate(indication_, cpu_, frame);
    if (!started.ok()) throw std::runtime_error("FrameSource: " + started.message());
    return Wait();
}

unsigned FrameSource::IndicateRaw(const ndis::RawFrame& frame) {
    Arm();
    ndis::Result<void> started = port_.IndicateRaw(indication_, cpu_, frame);
    if (!started.ok()) throw std::runtime_error("FrameSource: " + started.message());
    return Wait();
}

// Has to run before the indication starts, since a delivery that came first would have its flag
// cleared and Wait would not return.
void FrameSource::Arm() {
    indication_.delivered = Delivered;
    indication_.context = this;
    std::lock_guard lock(mutex_);
    delivered_ = false;
}

void FrameSource::Delivered(ndis::Indication& indication) {
    auto& self = *static_cast<FrameSource*>(indication.context);
    // Held across the wake, so the waiter cannot return and destroy the source while this callback
    // still uses it.
    std::lock_guard lock(self.mutex_);
    self.delivered_ = true;
    nt::sched::Wake(self.deliveredChanged_);
}

unsigned FrameSource::Wait() {
    std::unique_lock lock(mutex_);
    nt::sched::Wait(lock, deliveredChanged_, [this] { return delivered_; });
    return indication_.bindingsReached;
}

}  // namespace vesk::bench
