/*
 * Counts what the bindings do and finishes each operation at once, except for requests while they
 * are set to pend. Such a request waits in pended_ with its answer already worked out, until
 * CompleteRequest takes it out and finishes it. mutex_ guards the settings, counts and lists, and
 * is not held during calls into ndis.
 */
#include "adapters/counting/counting_adapter.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ndis/standard_oids.hpp"

namespace vesk::adapters {

std::unique_ptr<CountingAdapter> CountingAdapter::Create(const CountingAdapterOptions& options) {
    std::unique_ptr<CountingAdapter> adapter(new CountingAdapter(options.keepRequestAddresses));
    auto port = ndis::AdapterPort::Register(*adapter, options.adapter);
    if (!port.ok()) throw std::runtime_error("CountingAdapter: " + port.message());
    // Port() does not depend on this assignment: it reads registered_, which Registered fills.
    adapter->port_ = std::move(port).value();
    return adapter;
}

std::unique_ptr<CountingAdapter> CountingAdapter::Create(std::u16string_view name) {
    CountingAdapterOptions options;
    options.adapter.deviceName = u"\\Device\\" + std::u16string(name);
    return Create(options);
}

// Deregisters while the mutex, counts and lists that the callbacks use still exist.
CountingAdapter::~CountingAdapter() { port_.reset(); }

void CountingAdapter::SetSendStatus(NDIS_STATUS status) {
    std::lock_guard lock(mutex_);
    sendStatus_ = status;
}

void CountingAdapter::SetRequestsPend(bool pend) {
    std::lock_guard lock(mutex_);
    pendRequests_ = pend;
}

Counts CountingAdapter::Totals() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

// The copy holds bare addresses: a request listed here may already be completed and gone, so
// compare them but do not read through them.
std::vector<PNDIS_REQUEST> CountingAdapter::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t CountingAdapter::PendingRequests() const {
    std::lock_guard lock(mutex_);
    return pended_.size();
}

// The entry is removed under the lock and completed after it is released. If two threads complete
// the same request, one finds it and the other gets false; and a completion that leads to another
// request can enter Request without deadlocking on mutex_.
bool CountingAdapter::CompleteRequest(PNDIS_REQUEST request, unsigned cpu) {
    Pended taken{};
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(pended_.begin(), pended_.end(), [&](const Pended& p) { return p.request == request; });
        if (found == pended_.end()) return false;
        taken = *found;
        pended_.erase(found);
    }
    ndis::CompleteRequest(*taken.binding, taken.request, taken.answer, cpu);
    return true;
}

// The release store pairs with the acquire load in Port(), so a thread that sees the pointer also
// sees the port behind it.
void CountingAdapter::Registered(ndis::AdapterPort& port) { registered_.store(&port, std::memory_order_release); }

ndis::Outcome CountingAdapter::Open(ndis::Binding&) {
    std::lock_guard lock(mutex_);
    ++counts_.opens;
    return {};
}

ndis::Outcome CountingAdapter::Close(ndis::Binding&) {
    std::lock_guard lock(mutex_);
    ++counts_.closes;
    return {};
}

ndis::Outcome CountingAdapter::Send(ndis::Binding&, PNDIS_PACKET packet) {
    const UINT length = ndis::PacketLength(packet);
    std::lock_guard lock(mutex_);
    ++counts_.sends;
    // Bytes are counted whatever sendStatus_ says, so a send that is made to fail still adds its
    // length.
    counts_.bytesSent += length;
    return {ndis::Finish::Now, sendStatus_};
}

void CountingAdapter::SetRequestsUnanswered(bool unanswered) {
    std::lock_guard lock(mutex_);
    unanswered_ = unanswered;
}

ndis::Outcome CountingAdapter::Request(ndis::Binding& binding, PNDIS_REQUEST request) {
    // The flag is read under a lock of its own, which is dropped before the OID is answered.
    const bool unanswered = [this] {
        std::lock_guard lock(mutex_);
        return unanswered_;
    }();
    const NDIS_STATUS answer = unanswered ? NDIS_STATUS_SUCCESS : ndis::AnswerStandardOid(Port(), binding, *request);
    std::lock_guard lock(mutex_);
    ++counts_.requests;
    if (keepRequestAddresses_) requests_.push_back(request);
    if (pendRequests_) {
        // The answer is fixed now and reported unchanged later, even if the settings change while
        // the request is pended.
        pended_.push_back({&binding, request, answer});
        return {ndis::Finish::Pend};
    }
    return {ndis::Finish::Now, answer};
}

ndis::Outcome CountingAdapter::Reset(ndis::Binding&) {
    std::lock_guard lock(mutex_);
    ++counts_.resets;
    return {};
}

ndis::TransferOutcome CountingAdapter::Transfer(ndis::Binding&, PNDIS_PACKET, UINT, UINT) {
    std::lock_guard lock(mutex_);
    ++counts_.transfers;
    return {};
}

}  // namespace vesk::adapters
