// The scripted adapter. Its lock guards the plans, the pended operations and the record; NDIS
// is called only outside it (completions and indications reach scheduling points).
#include "adapters/scripted/scripted_adapter.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "ndis/standard_oids.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::adapters {

namespace sched = nt::sched;

// Holds one indication from Start until Delivered. inFlight_ owns it through a unique_ptr, so the
// record and its embedded Indication keep one heap address even when the map rehashes;
// indication.context points back here and depends on that.
struct ScriptedAdapter::IndicationRecord {
    ndis::Indication indication;
    ScriptedAdapter* owner = nullptr;
    IndicationId id = 0;
    bool isRaw = false;
    std::vector<std::uint8_t> frame;  // Indicate
    RawIndication raw;                // IndicateRaw
};

namespace {

// The enumerators run from Open = 0 to Transfer = 5 and index arrays of kOpCount entries, so a new
// kind needs kOpCount raised with it.
std::size_t Index(Op op) noexcept { return static_cast<std::size_t>(op); }

// Copies the bytes so that the record outlives the caller's buffer. A null pointer or a zero
// length gives an empty vector before any pointer arithmetic is done.
std::vector<std::uint8_t> Bytes(const void* data, std::size_t length) {
    if (data == nullptr || length == 0) {
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + length};
}

ndis::Error Nothing(Op op) {
    return ndis::Error{std::string("no ") + OpName(op) + " is pending at the adapter"};
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind; the last return is reached only by a value outside the enumeration.
const char* OpName(Op op) noexcept {
    switch (op) {
        case Op::Open:
            return "open";
        case Op::Close:
            return "close";
        case Op::Send:
            return "send";
        case Op::Request:
            return "request";
        case Op::Reset:
            return "reset";
        case Op::Transfer:
            return "transfer";
    }
    return "unknown";
}

// Construction and registration are separate steps because Register needs a finished object to
// call back into. When registration fails, the unique_ptr destroys the adapter, and its Deregister
// finds port_ still empty.
ndis::Result<std::unique_ptr<ScriptedAdapter>> ScriptedAdapter::Create(
    const ScriptedAdapterOptions& options) {
    std::unique_ptr<ScriptedAdapter> adapter(new ScriptedAdapter(options));
    auto port = ndis::AdapterPort::Register(*adapter, options.adapter);
    if (!port.ok()) {
        return ndis::Error{"ScriptedAdapter: " + port.message()};
    }
    adapter->port_ = std::move(port).value();
    return adapter;
}

ScriptedAdapter::ScriptedAdapter(const ScriptedAdapterOptions& options) : options_(options) {}

ScriptedAdapter::~ScriptedAdapter() {
    // Deregistering waits for the indications in flight, whose callbacks use this object.
    Deregister();
}

// Can run twice, as when the destructor follows an explicit call: the second time it resets an
// empty pointer and stores null again.
void ScriptedAdapter::Deregister() {
    // Port() stays good while the port's destructor unbinds: the driver's last requests are still
    // answered through it.
    port_.reset();
    // From here on Port() would dereference null, which is why no indication may be started after
    // deregistering.
    registered_.store(nullptr, std::memory_order_release);
}

void ScriptedAdapter::Registered(ndis::AdapterPort& port) {
    // Bind calls made during registration may already reach Request.
    registered_.store(&port, std::memory_order_release);
}

void ScriptedAdapter::SetDefault(Op op, const Plan& plan) {
    std::lock_guard lock(mutex_);
    defaults_[Index(op)] = plan;
}

// Queued plans go before the default and are used once each. With two plans queued for Send, the
// next two sends that ask for a plan take them in order and the third gets the default.
void ScriptedAdapter::PlanNext(Op op, const Plan& plan) {
    std::lock_guard lock(mutex_);
    plans_[Index(op)].push_back(plan);
}

// The caller must hold mutex_. The front plan is copied out before pop_front destroys it; a
// default is copied and stays in place for later operations.
Plan ScriptedAdapter::TakePlanLocked(Op op) {
    auto& queue = plans_[Index(op)];
    if (queue.empty()) {
        return defaults_[Index(op)];
    }
    Plan plan = queue.front();
    queue.pop_front();
    return plan;
}

// The caller must hold mutex_. Once it is released, a test thread can take the operation, even if
// the NDIS call that brought it has not returned yet.
void ScriptedAdapter::PendLocked(Op op, PendedOp pended) {
    pended_[Index(op)].push_back(pended);
    // Relaxed order is enough because the queues themselves are guarded by mutex_; PendingTotal()
    // gives a bare count and orders no other data.
    pendedTotal_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t ScriptedAdapter::Pending(Op op) const {
    std::lock_guard lock(mutex_);
    return pended_[Index(op)].size();
}

// Finding and removing happen under one lock, so two threads completing at once cannot take the
// same operation. With A, B and C pended, asking for B leaves A and C in order, and a null object
// then takes A. On an empty queue begin() equals end(), so both searches end in nullopt.
std::optional<ScriptedAdapter::PendedOp> ScriptedAdapter::TakePended(Op op, const void* object) {
    std::lock_guard lock(mutex_);
    auto& queue = pended_[Index(op)];
    auto found = object == nullptr ? queue.begin()
                                   : std::find_if(queue.begin(), queue.end(),
                                                  [object](const PendedOp& p) { return p.object == object; });
    if (found == queue.end()) {
        return std::nullopt;
    }
    PendedOp taken = *found;
    queue.erase(found);
    pendedTotal_.fetch_sub(1, std::memory_order_relaxed);
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Operations NDIS hands the adapter

ndis::Outcome ScriptedAdapter::Open(ndis::Binding& binding) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ndis::BindingId(binding);
    // opens_ logs each attempt, also one that fails or pends, while open_ holds only the bindings
    // whose open succeeded.
    opens_.push_back(id);
    const Plan plan = TakePlanLocked(Op::Open);
    const NDIS_STATUS status = plan.status.value_or(NDIS_STATUS_SUCCESS);
    // A pended open leaves the plan's status unused for open_: CompleteOpen adds the binding once
    // the final status is known. Finishing before the return counts here just like finishing at
    // once.
    if (plan.finish == ndis::Finish::Pend) {
        PendLocked(Op::Open, {&binding, nullptr});
    } else if (status == NDIS_STATUS_SUCCESS) {
        open_.push_back(id);
    }
    return {plan.finish, status, plan.cpu};
}

ndis::Outcome ScriptedAdapter::Close(ndis::Binding& binding) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ndis::BindingId(binding);
    closes_.push_back(id);
    // The binding leaves open_ as soon as its close arrives, even if the close pends or is given a
    // failure status. An id that is not in the list is simply not found.
    std::erase(open_, id);
    const Plan plan = TakePlanLocked(Op::Close);
    if (plan.finish == ndis::Finish::Pend) {
        PendLocked(Op::Close, {&binding, nullptr});
    }
    return {plan.finish, plan.status.value_or(NDIS_STATUS_SUCCESS), plan.cpu};
}

ndis::Outcome ScriptedAdapter::Send(ndis::Binding& binding, PNDIS_PACKET packet) {
    // The vector is sized to the packet's length first, because CopyFromPacket fills the span it
    // is given. The copy is made before the lock is taken, so the lock is not held while packet
    // data is read.
    SentFrame frame{ndis::BindingId(binding), std::vector<std::uint8_t>(ndis::PacketLength(packet))};
    ndis::CopyFromPacket(packet, 0, frame.bytes);
    // Worked out before the frame is moved into sent_, which would leave its size unusable. With a
    // maximumFrameSize of 1500 and the 14-byte header, 1514 bytes pass and 1515 are too long.
    const bool tooLong = frame.bytes.size() > ndis::kEthernetHeaderSize + options_.adapter.maximumFrameSize;
    std::lock_guard lock(mutex_);
    frame.sequence = ++logSequence_;
    sent_.push_back(std::move(frame));
    // An oversized frame is in the record already but takes no plan, so a plan queued for Send
    // waits for the next frame that fits.
    if (tooLong) {
        return {ndis::Finish::Now, NDIS_STATUS_INVALID_PACKET};  // more than the medium carries
    }
    const Plan plan = TakePlanLocked(Op::Send);
    if (plan.finish == ndis::Finish::Pend) {
        PendLocked(Op::Send, {&binding, packet});
    }
    return {plan.finish, plan.status.value_or(NDIS_STATUS_SUCCESS), plan.cpu};
}

void ScriptedAdapter::AnswerQuery(NDIS_OID oid, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    ownAnswers_[oid] = std::move(bytes);
}

ndis::Outcome ScriptedAdapter::Request(ndis::Binding& binding, PNDIS_REQUEST request) {
    auto& info = request->DATA.QUERY_INFORMATION;
    const bool isSet = request->RequestType == NdisRequestSetInformation;
    std::optional<std::vector<std::uint8_t>> ownAnswer;
    const Plan plan = [&] {
        std::lock_guard lock(mutex_);
        if (const auto found = ownAnswers_.find(info.Oid); !isSet && found != ownAnswers_.end()) {
            ownAnswer = found->second;
        }
        return TakePlanLocked(Op::Request);
    }();
    OidCall call{ndis::BindingId(binding), request->RequestType, info.Oid, info.InformationBufferLength};
    if (isSet) {
        call.data = Bytes(info.InformationBuffer, info.InformationBufferLength);
    }
    const bool answered = plan.finish == ndis::Finish::Pend || !plan.status;
    if (answered && ownAnswer) {
        // As a miniport answers: the whole value, or nothing and the length it needs.
        const auto size = static_cast<UINT>(ownAnswer->size());
        const bool fits = info.InformationBufferLength >= size;
        if (fits && size != 0) std::memcpy(info.InformationBuffer, ownAnswer->data(), size);
        info.BytesWritten = fits ? size : 0;
        info.BytesNeeded = fits ? 0 : size;
        call.answer = fits ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_LENGTH;
        call.data = Bytes(info.InformationBuffer, info.BytesWritten);
    } else if (answered) {
        call.answer = ndis::AnswerStandardOid(Port(), binding, *request);
        if (!isSet) {
            call.data = Bytes(info.InformationBuffer, info.BytesWritten);
        }
    } else {
        call.answer = *plan.status;
        info.BytesWritten = 0;  // shared with BytesRead
        info.BytesNeeded = 0;
    }
    std::lock_guard lock(mutex_);
    const NDIS_STATUS answer = call.answer;
    call.sequence = ++logSequence_;
    oids_.push_back(std::move(call));
    if (plan.finish == ndis::Finish::Pend) {
        PendLocked(Op::Request, {&binding, request, answer});
    }
    return {plan.finish, answer, plan.cpu};
}

ndis::Outcome ScriptedAdapter::Reset(ndis::Binding& binding) {
    std::lock_guard lock(mutex_);
    resets_.push_back(ndis::BindingId(binding));
    // Pushed together with resets_ under the same lock, so equal indexes describe the same reset;
    // ResetCalls() relies on that.
    resetSequences_.push_back(++logSequence_);
    const Plan plan = TakePlanLocked(Op::Reset);
    if (plan.finish == ndis::Finish::Pend) {
        PendLocked(Op::Reset, {&binding, nullptr});
    }
    return {plan.finish, plan.status.value_or(NDIS_STATUS_SUCCESS), plan.cpu};
}

ndis::TransferOutcome ScriptedAdapter::Transfer(ndis::Binding& binding, PNDIS_PACKET packet, UINT byteOffset,
                                                UINT bytesToTransfer) {
    std::lock_guard lock(mutex_);
    transfers_.push_back({ndis::BindingId(binding), byteOffset, bytesToTransfer, ++logSequence_});
    const Plan plan = TakePlanLocked(Op::Transfer);
    if (plan.finish == ndis::Finish::Pend) {
        // The packet is kept as the key by which CompleteTransfer can find this transfer among
        // several that pend.
        PendLocked(Op::Transfer, {&binding, packet});
    }
    return {plan.finish, plan.status.value_or(NDIS_STATUS_SUCCESS), plan.bytesReported, plan.cpu};
}

// ---------------------------------------------------------------------------------------------
// Completing what pended

ndis::Result<void> ScriptedAdapter::CompleteOpen(NDIS_STATUS status, unsigned cpu) {
    std::optional<PendedOp> op = TakePended(Op::Open, nullptr);
    if (!op) {
        return Nothing(Op::Open);
    }
    // The binding enters open_ before NDIS hears of the completion. Were it added afterwards, a
    // close arriving in between would find nothing to erase and the closed binding would then stay
    // listed. The lock ends with this block, before the call to NDIS.
    if (status == NDIS_STATUS_SUCCESS) {
        std::lock_guard lock(mutex_);
        open_.push_back(ndis::BindingId(*op->binding));
    }
    ndis::CompleteOpen(*op->binding, status, cpu);
    return {};
}

// open_ needs no change here, because Close removed the binding when the operation arrived.
ndis::Result<void> ScriptedAdapter::CompleteClose(NDIS_STATUS status, unsigned cpu) {
    std::optional<PendedOp> op = TakePended(Op::Close, nullptr);
    if (!op) {
        return Nothing(Op::Close);
    }
    ndis::CompleteClose(*op->binding, status, cpu);
    return {};
}

ndis::Result<void> ScriptedAdapter::CompleteSend(NDIS_STATUS status, unsigned cpu) {
    return CompleteSend(nullptr, status, cpu);
}

// A null packet means the oldest send. A packet that is not pended fails with the same error as an
// empty queue, even while other sends wait.
ndis::Result<void> ScriptedAdapter::CompleteSend(PNDIS_PACKET packet, NDIS_STATUS status, unsigned cpu) {
    std::optional<PendedOp> op = TakePended(Op::Send, packet);
    if (!op) {
        return Nothing(Op::Send);
    }
    ndis::CompleteSend(*op->binding, static_cast<PNDIS_PACKET>(op->object), status, cpu);
    return {};
}

ndis::Result<void> ScriptedAdapter::CompleteRequest(std::optional<NDIS_STATUS> status, unsigned cpu) {
    return CompleteRequest(nullptr, status, cpu);
}

ndis::Result<void> ScriptedAdapter::CompleteRequest(PNDIS_REQUEST request, std::optional<NDIS_STATUS> status,
                                                    unsigned cpu) {
    std::optional<PendedOp> op = TakePended(Op::Request, request);
    if (!op) {
        return Nothing(Op::Request);
    }
    // Without a status the one saved by Request is used. A forced status changes only what is
    // reported: the request's buffer and byte counts were already written when it arrived.
    ndis::CompleteRequest(*op->binding, static_cast<PNDIS_REQUEST>(op->object), status.value_or(op->answer),
                          cpu);
    return {};
}

ndis::Result<void> ScriptedAdapter::CompleteReset(NDIS_STATUS status, unsigned cpu) {
    std::optional<PendedOp> op = TakePended(Op::Reset, nullptr);
    if (!op) {
        return Nothing(Op::Reset);
    }
    ndis::CompleteReset(*op->binding, status, cpu);
    return {};
}

ndis::Result<void> ScriptedAdapter::CompleteTransfer(NDIS_STATUS status, std::optional<UINT> bytesReported,
                                                     unsigned cpu) {
    return CompleteTransfer(nullptr, status, bytesReported, cpu);
}

ndis::Result<void> ScriptedAdapter::CompleteTransfer(PNDIS_PACKET packet, NDIS_STATUS status,
                                                     std::optional<UINT> bytesReported, unsigned cpu) {
    std::optional<PendedOp> op = TakePended(Op::Transfer, packet);
    if (!op) {
        return Nothing(Op::Transfer);
    }
    // An empty bytesReported is passed on as it is, leaving the count to NDIS; the value in the
    // plan that made the transfer pend is not consulted.
    ndis::CompleteTransfer(*op->binding, static_cast<PNDIS_PACKET>(op->object), status, bytesReported, cpu);
    return {};
}

// ---------------------------------------------------------------------------------------------
// The record

std::vector<std::uint64_t> ScriptedAdapter::Opens() const {
    // Here and in the accessors below the copy is made under the lock, so a caller can walk
    // through it while new operations are being recorded.
    std::lock_guard lock(mutex_);
    return opens_;
}

std::vector<std::uint64_t> ScriptedAdapter::Closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::vector<SentFrame> ScriptedAdapter::Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<OidCall> ScriptedAdapter::Oids() const {
    std::lock_guard lock(mutex_);
    return oids_;
}

std::vector<TransferCall> ScriptedAdapter::Transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

std::vector<std::uint64_t> ScriptedAdapter::Resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::vector<ResetCall> ScriptedAdapter::ResetCalls() const {
    std::lock_guard lock(mutex_);
    std::vector<ResetCall> calls;
    for (std::size_t i = 0; i < resets_.size(); ++i) calls.push_back({resets_[i], resetSequences_[i]});
    return calls;
}

std::vector<ReceiveReturn> ScriptedAdapter::ReceiveReturns() const {
    std::lock_guard lock(mutex_);
    return receiveReturns_;
}

// receiveReturnsTaken_ is a cursor into the full list, which stays complete for ReceiveReturns().
// With five entries and a cursor of 3, this returns entries 3 and 4 and moves the cursor to 5;
// another call then returns nothing until more arrive.
std::vector<NDIS_STATUS> ScriptedAdapter::TakeReceiveStatuses() {
    std::lock_guard lock(mutex_);
    std::vector<NDIS_STATUS> statuses;
    for (std::size_t i = receiveReturnsTaken_; i < receiveReturns_.size(); ++i) {
        statuses.push_back(receiveReturns_[i].status);
    }
    receiveReturnsTaken_ = receiveReturns_.size();
    return statuses;
}

std::vector<std::uint64_t> ScriptedAdapter::OpenBindings() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// ---------------------------------------------------------------------------------------------
// Indications

ndis::Result<IndicationId> ScriptedAdapter::Indicate(std::span<const std::uint8_t> frame, unsigned cpu) {
    auto record = std::make_unique<IndicationRecord>();
    // The record needs its own copy, because the caller's span may end before the indication is
    // delivered.
    record->frame.assign(frame.begin(), frame.end());
    return Start(std::move(record), cpu);
}

ndis::Result<IndicationId> ScriptedAdapter::IndicateRaw(const RawIndication& frame, unsigned cpu) {
    auto record = std::make_unique<IndicationRecord>();
    record->isRaw = true;
    record->raw = frame;
    return Start(std::move(record), cpu);
}

ndis::Result<IndicationId> ScriptedAdapter::Start(std::unique_ptr<IndicationRecord> record, unsigned cpu) {
    IndicationRecord& r = *record;
    r.owner = this;
    r.indication.context = &r;
    r.indication.delivered = Delivered;
    const bool raw = r.isRaw;
    {
        std::lock_guard lock(mutex_);
        // The record gets its id and enters inFlight_ before the port is called, since Delivered
        // may run before that call returns and looks the record up by this id.
        r.id = nextIndication_++;
        inFlight_.emplace(r.id, std::move(record));
    }
    const IndicationId id = r.id;
    // From a successful start on, `r` may be delivered and freed at any moment.
    ndis::Result<void> started =
        raw ? Port().IndicateRaw(r.indication, cpu,
                                 {r.raw.header, r.raw.lookahead, r.raw.packetSize, r.raw.data})
            : Port().Indicate(r.indication, cpu, r.frame);
    // A failed start is taken to mean that Delivered will not run, so the record is dropped here.
    // Its id is not given out again.
    if (!started.ok()) {
        std::lock_guard lock(mutex_);
        inFlight_.erase(id);
        return ndis::Error{"ScriptedAdapter: " + started.message()};
    }
    return id;
}

// Static because the port calls it through a plain pointer; the way back to the adapter is
// context, then owner. `self` is taken first, as it is still needed after the record is gone.
void ScriptedAdapter::Delivered(ndis::Indication& indication) {
    auto& record = *static_cast<IndicationRecord*>(indication.context);
    ScriptedAdapter& self = *record.owner;
    std::lock_guard lock(self.mutex_);
    // The count stays until WaitDelivered collects it, so an indication that nobody waits for
    // keeps its entry.
    self.delivered_[record.id] = indication.bindingsReached;
    // An indication can reach more bindings than it keeps statuses for. The full number goes into
    // delivered_, but reading receiveStatuses stops at the entries that exist.
    const unsigned kept = std::min(indication.bindingsReached, ndis::Indication::kStatusesKept);
    for (unsigned i = 0; i < kept; ++i) self.receiveReturns_.push_back({record.id, indication.receiveStatuses[i]});
    self.inFlight_.erase(record.id);  // frees the record; nothing touches it after this
    // Both kinds of waiter share this condition. The wake comes with the lock held and after both
    // maps have changed, so each rechecks its own predicate against a consistent state.
    sched::Wake(self.deliveredChanged_);
}

// Works whether delivery comes before or after the call, because the result is left in delivered_.
// The entry is erased when read, so a second wait for the same id, or a wait for one whose start
// failed, would not end.
unsigned ScriptedAdapter::WaitDelivered(IndicationId id) {
    std::unique_lock lock(mutex_);
    sched::Wait(lock, deliveredChanged_, [this, id] { return delivered_.contains(id); });
    const unsigned reached = delivered_[id];
    delivered_.erase(id);
    return reached;
}

ndis::Result<unsigned> ScriptedAdapter::IndicateAndWait(std::span<const std::uint8_t> frame, unsigned cpu) {
    ndis::Result<IndicationId> id = Indicate(frame, cpu);
    if (!id.ok()) {
        return ndis::Error{id.message()};
    }
    return WaitDelivered(id.value());
}

// An indication started during the wait prolongs it too, as the test is that inFlight_ is empty.
// The counts in delivered_ are left alone, so WaitDelivered can still be called for each id
// afterwards.
void ScriptedAdapter::WaitAllDelivered() {
    std::unique_lock lock(mutex_);
    sched::Wait(lock, deliveredChanged_, [this] { return inFlight_.empty(); });
}

}  // namespace vesk::adapters
