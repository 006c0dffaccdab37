// The counting adapter, for long runs: it keeps no copy of anything it is given. It counts what
// its bindings do (opens, closes, sends and their bytes, requests, resets, transfers), finishes
// sends at once with a chosen status, answers requests with the standard OIDs - at once, or pended
// until the test completes them - and finishes resets, transfers, opens and closes at once.
// Memory stays flat however long it runs: only pended requests are held, and the addresses of the
// requests handed over are kept only when asked for.
#pragma once

#include <ndis.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "ndis/adapter.hpp"

namespace vesk::adapters {

struct CountingAdapterOptions {
    ndis::AdapterOptions adapter;          // name, medium, addresses, sizes: checked when it registers
    bool keepRequestAddresses = false;     // Requests() lists every request handed over
};

struct Counts {
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
    std::uint64_t sends = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t requests = 0;
    std::uint64_t resets = 0;
    std::uint64_t transfers = 0;
};

class CountingAdapter final : public ndis::Adapter {
public:
    // Registers the adapter; throws std::runtime_error when the stand-in refuses it.
    static std::unique_ptr<CountingAdapter> Create(const CountingAdapterOptions& options);
    // The same with the default options under "\Device\<name>".
    static std::unique_ptr<CountingAdapter> Create(std::u16string_view name);
    ~CountingAdapter() override;
    CountingAdapter(const CountingAdapter&) = delete;
    CountingAdapter& operator=(const CountingAdapter&) = delete;

    ndis::AdapterPort& Port() noexcept { return *registered_.load(std::memory_order_acquire); }

    void SetSendStatus(NDIS_STATUS status);
    void SetRequestsPend(bool pend);
    // Requests then finish at once with success and are not answered: nothing in them is written,
    // their byte counts included, as a miniport may do with a request it has nothing to say to.
    void SetRequestsUnanswered(bool unanswered);

    Counts Totals() const;
    std::uint64_t Sends() const { return Totals().sends; }
    std::uint64_t BytesSent() const { return Totals().bytesSent; }
    // Every request handed over, in order; empty unless keepRequestAddresses.
    std::vector<PNDIS_REQUEST> Requests() const;
    std::size_t PendingRequests() const;
    // Completes a pended request with its answer, on processor `cpu`; false when it is not pended.
    bool CompleteRequest(PNDIS_REQUEST request, unsigned cpu = 0);

    // ndis::Adapter
    void Registered(ndis::AdapterPort& port) override;
    ndis::Outcome Open(ndis::Binding& binding) override;
    ndis::Outcome Close(ndis::Binding& binding) override;
    ndis::Outcome Send(ndis::Binding& binding, PNDIS_PACKET packet) override;
    ndis::Outcome Request(ndis::Binding& binding, PNDIS_REQUEST request) override;
    ndis::Outcome Reset(ndis::Binding& binding) override;
    ndis::TransferOutcome Transfer(ndis::Binding& binding, PNDIS_PACKET packet, UINT byteOffset,
                                   UINT bytesToTransfer) override;

private:
    struct Pended {
        ndis::Binding* binding;
        PNDIS_REQUEST request;
        NDIS_STATUS answer;
    };
    explicit CountingAdapter(bool keepRequestAddresses) : keepRequestAddresses_(keepRequestAddresses) {}

    const bool keepRequestAddresses_;
    std::atomic<ndis::AdapterPort*> registered_{nullptr};  // from Registered on
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    NDIS_STATUS sendStatus_ = NDIS_STATUS_SUCCESS;
    bool pendRequests_ = false;
    bool unanswered_ = false;
    Counts counts_;
    std::vector<PNDIS_REQUEST> requests_;
    std::vector<Pended> pended_;
    // Last, so that the adapter is deregistered first.
    std::unique_ptr<ndis::AdapterPort> port_;
};

}  // namespace vesk::adapters
