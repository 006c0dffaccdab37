// The scripted test adapter: it records everything its bindings give it (opens, closes, frames
// sent, OIDs set and queried with their data, transfers, resets), lets a test decide how each
// operation finishes - at once with a status, pended until the test completes it, or completed
// on another processor before the NDIS call returns - and indicates the frames a test gives it on
// the processor the test names.
//
// Plans: each operation kind has a default plan (at once, with the operation's own status) and a
// queue of one-shot plans that the next operations of that kind take first, in order.
// Operations that pend wait, oldest first, until the test completes them.
#pragma once

#include <ndis.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ndis/adapter.hpp"
#include "ndis/result.hpp"

namespace vesk::adapters {

enum class Op : std::uint8_t { Open, Close, Send, Request, Reset, Transfer };
inline constexpr std::size_t kOpCount = 6;
const char* OpName(Op op) noexcept;

struct Plan {
    ndis::Finish finish = ndis::Finish::Now;
    // Now and BeforeReturn: the status to finish with. Empty: the operation's own - success, and
    // for a request the status of its answer. A forced status skips the answer.
    std::optional<NDIS_STATUS> status;
    unsigned cpu = 0;                   // BeforeReturn: the processor the completion runs on
    std::optional<UINT> bytesReported;  // transfers: the BytesTransferred to report (empty: copied)
};

struct ScriptedAdapterOptions {
    ndis::AdapterOptions adapter;  // name, medium, addresses, sizes: checked when it registers
};

using IndicationId = std::uint64_t;

// What the adapter was given. Sends, requests, transfers and resets carry one sequence number
// across all of them, in the order they reached the adapter (from 1), so that a test can tell
// what came after what without a scheduler hook.
struct SentFrame {
    std::uint64_t binding = 0;
    std::vector<std::uint8_t> bytes;  // the whole frame, header included
    std::uint64_t sequence = 0;
};

struct OidCall {
    std::uint64_t binding = 0;
    NDIS_REQUEST_TYPE type = NdisRequestQueryInformation;
    NDIS_OID oid = 0;
    UINT bufferLength = 0;                     // InformationBufferLength as given
    std::vector<std::uint8_t> data;            // a set: the bytes given; a query: the bytes answered
    NDIS_STATUS answer = NDIS_STATUS_SUCCESS;  // the status the adapter's answer had (or the forced one)
    std::uint64_t sequence = 0;
};

struct TransferCall {
    std::uint64_t binding = 0;
    UINT byteOffset = 0;
    UINT bytesToTransfer = 0;
    std::uint64_t sequence = 0;
};

struct ResetCall {
    std::uint64_t binding = 0;
    std::uint64_t sequence = 0;
};

// What a binding's ReceiveHandler returned for an indication (NDIS drops it).
struct ReceiveReturn {
    IndicationId indication = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
};

// A raw indication with its own copies of the bytes.
struct RawIndication {
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> lookahead;
    UINT packetSize = 0;
    std::vector<std::uint8_t> data;  // what a transfer copies from; empty: the lookahead
};

class ScriptedAdapter final : public ndis::Adapter {
public:
    // Makes the adapter and registers it with NDIS. PASSIVE_LEVEL, with a machine running.
    static ndis::Result<std::unique_ptr<ScriptedAdapter>> Create(const ScriptedAdapterOptions& options);
    ~ScriptedAdapter() override;
    ScriptedAdapter(const ScriptedAdapter&) = delete;
    ScriptedAdapter& operator=(const ScriptedAdapter&) = delete;

    ndis::AdapterPort& Port() noexcept { return *registered_.load(std::memory_order_acquire); }

    // Deregisters the adapter, as its removal does (see ndis::AdapterPort): on 5.1 and later the
    // bindings are unbound first, and this returns once their unbinds and closes have ended, so
    // operations pended here must be completed from another thread meanwhile. The object stays,
    // with its record, for that thread; nothing may be indicated from the call on.
    void Deregister();

    // How operations finish.
    void SetDefault(Op op, const Plan& plan);
    void PlanNext(Op op, const Plan& plan);
    // From now on the adapter answers queries of `oid` itself with `bytes` (an answer that need not
    // follow its options, such as a total size beyond 65535), instead of NDIS's standard answer.
    void AnswerQuery(NDIS_OID oid, std::vector<std::uint8_t> bytes);

    // Operations that pended and wait for the test, oldest first. Each Complete* finishes the
    // oldest one of its kind (or the one given) and fails when there is none; the protocol's
    // completion handler then runs on processor `cpu`.
    std::size_t Pending(Op op) const;
    // Operations of every kind pended and not yet completed: readable from any thread at any
    // time, without the adapter's lock (a poll's condition in a seeded run).
    std::size_t PendingTotal() const noexcept { return pendedTotal_.load(std::memory_order_relaxed); }
    ndis::Result<void> CompleteOpen(NDIS_STATUS status = NDIS_STATUS_SUCCESS, unsigned cpu = 0);
    ndis::Result<void> CompleteClose(NDIS_STATUS status = NDIS_STATUS_SUCCESS, unsigned cpu = 0);
    ndis::Result<void> CompleteSend(NDIS_STATUS status = NDIS_STATUS_SUCCESS, unsigned cpu = 0);
    ndis::Result<void> CompleteSend(PNDIS_PACKET packet, NDIS_STATUS status, unsigned cpu = 0);
    // `status` empty: the status the request's answer had.
    ndis::Result<void> CompleteRequest(std::optional<NDIS_STATUS> status = std::nullopt, unsigned cpu = 0);
    ndis::Result<void> CompleteRequest(PNDIS_REQUEST request, std::optional<NDIS_STATUS> status,
                                       unsigned cpu = 0);
    ndis::Result<void> CompleteReset(NDIS_STATUS status = NDIS_STATUS_SUCCESS, unsigned cpu = 0);
    // `bytesReported` empty: the bytes NDIS copied (0 for a failure).
    ndis::Result<void> CompleteTransfer(NDIS_STATUS status = NDIS_STATUS_SUCCESS,
                                        std::optional<UINT> bytesReported = std::nullopt, unsigned cpu = 0);
    ndis::Result<void> CompleteTransfer(PNDIS_PACKET packet, NDIS_STATUS status,
                                        std::optional<UINT> bytesReported = std::nullopt, unsigned cpu = 0);

    // The record, in the order things arrived. Bindings are named by ndis::BindingId.
    std::vector<std::uint64_t> Opens() const;
    std::vector<std::uint64_t> Closes() const;
    std::vector<SentFrame> Sent() const;
    std::vector<OidCall> Oids() const;
    std::vector<TransferCall> Transfers() const;
    std::vector<std::uint64_t> Resets() const;  // the binding of each reset
    std::vector<ResetCall> ResetCalls() const;
    // What the receive handlers returned, in order of delivery (for each indication, in the order
    // of the bindings it reached; the first ndis::Indication::kStatusesKept bindings of each).
    std::vector<ReceiveReturn> ReceiveReturns() const;
    // The statuses of ReceiveReturns() added since the last call.
    std::vector<NDIS_STATUS> TakeReceiveStatuses();
    // Bindings opened (at once or later, with success) and not closed, in order of opening.
    std::vector<std::uint64_t> OpenBindings() const;

    // Indicates a copy of `frame` (14-byte header, then the data) on processor `cpu`.
    ndis::Result<IndicationId> Indicate(std::span<const std::uint8_t> frame, unsigned cpu = 0);
    ndis::Result<IndicationId> IndicateRaw(const RawIndication& frame, unsigned cpu = 0);
    // Waits until the indication has been delivered; returns the number of bindings it reached.
    // PASSIVE_LEVEL, not on a processor thread; each indication is waited for at most once.
    unsigned WaitDelivered(IndicationId id);
    // Indicate, then WaitDelivered.
    ndis::Result<unsigned> IndicateAndWait(std::span<const std::uint8_t> frame, unsigned cpu = 0);
    // Waits until every indication made so far has been delivered.
    void WaitAllDelivered();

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
    struct PendedOp {
        ndis::Binding* binding = nullptr;
        void* object = nullptr;                    // the packet or request
        NDIS_STATUS answer = NDIS_STATUS_SUCCESS;  // requests: the status of the answer
    };
    struct IndicationRecord;

    explicit ScriptedAdapter(const ScriptedAdapterOptions& options);
    // Under mutex_: the plan for the next operation of that kind.
    Plan TakePlanLocked(Op op);
    void PendLocked(Op op, PendedOp pended);
    // Takes the oldest pended operation of `op`, or the one for `object` when it is given.
    std::optional<PendedOp> TakePended(Op op, const void* object);
    ndis::Result<IndicationId> Start(std::unique_ptr<IndicationRecord> record, unsigned cpu);
    static void Delivered(ndis::Indication& indication);

    const ScriptedAdapterOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable deliveredChanged_;
    // Guarded by mutex_:
    std::array<Plan, kOpCount> defaults_{};
    std::array<std::deque<Plan>, kOpCount> plans_{};
    std::array<std::deque<PendedOp>, kOpCount> pended_{};
    std::atomic<std::size_t> pendedTotal_{0};  // changed with pended_, under mutex_
    std::unordered_map<NDIS_OID, std::vector<std::uint8_t>> ownAnswers_;  // AnswerQuery's
    std::vector<std::uint64_t> opens_, closes_, resets_, open_;
    std::vector<std::uint64_t> resetSequences_;
    std::uint64_t logSequence_ = 0;  // the last sequence number given
    std::vector<ReceiveReturn> receiveReturns_;
    std::size_t receiveReturnsTaken_ = 0;
    std::vector<SentFrame> sent_;
    std::vector<OidCall> oids_;
    std::vector<TransferCall> transfers_;
    IndicationId nextIndication_ = 1;
    std::unordered_map<IndicationId, std::unique_ptr<IndicationRecord>> inFlight_;
    std::unordered_map<IndicationId, unsigned> delivered_;  // bindings reached, until waited for
    std::atomic<ndis::AdapterPort*> registered_{nullptr};   // known from Registered on
    // Last, so that it is destroyed (the adapter deregistered) first.
    std::unique_ptr<ndis::AdapterPort> port_;
};

}  // namespace vesk::adapters
