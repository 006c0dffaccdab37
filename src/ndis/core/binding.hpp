// NDIS's record of one binding, and the rules of its life:
// - the handle is the record's address and is good from NdisOpenAdapter until the binding is
//   retired (its open failed or its close finished); every call looks it up in the registry;
// - the record lives while anything holds a reference: the registry until retirement, each
//   operation at the adapter, each NDIS call working on it;
// - handler calls are counted (handlersRunning); a close finishes only when none runs, and no
//   handler starts once the binding is closed.
#pragma once

#include <ndis.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "ndis/adapter.hpp"
#include "ndis/core/completion.hpp"
#include "ndis/core/protocol_record.hpp"

namespace vesk::ndis {

namespace detail {
enum class BindingState : std::uint8_t { Opening, Open, Closing, Closed };
const char* BindingStateName(BindingState state) noexcept;
}  // namespace detail

class Binding {
public:
    Binding(std::uint64_t id, std::shared_ptr<detail::ProtocolRecord> protocol, NDIS_HANDLE context,
            AdapterRecord& adapter);

    // Fixed from the open on.
    const std::uint64_t id;
    const std::shared_ptr<detail::ProtocolRecord> protocol;
    const NDIS_HANDLE context;  // the protocol's ProtocolBindingContext
    AdapterRecord& adapter;

    std::atomic<int> refs{0};
    std::atomic<ULONG> packetFilter{0};  // written by finished filter sets, read by indications

    // Guarded by the adapter's lock (AdapterRecord::shared).
    detail::BindingState state = detail::BindingState::Opening;
    unsigned handlersRunning = 0;
    // Operations handed to the adapter and not yet finished, and of those the ones the adapter
    // has already completed (their handler not yet started), by Operation.
    std::array<unsigned, detail::kOperationKinds> atAdapter{};
    std::array<unsigned, detail::kOperationKinds> completing{};
    bool openCompleting = false;      // the adapter has completed a pended open
    bool closeDoneByAdapter = false;  // the adapter has finished its part of the close
    bool closeQueued = false;         // the close completion has been queued or run
    NDIS_STATUS closeStatus = NDIS_STATUS_SUCCESS;
    unsigned closeCpu = 0;
    bool openHandlerRunning = false;  // OpenAdapterCompleteHandler is running
    bool unbindCalled = false;        // the adapter's removal has called the unbind handler
    Binding* previous = nullptr;  // in the adapter's list of bindings
    Binding* next = nullptr;

    bool retired = false;  // guarded by the registry's lock

    detail::Completion openCompletion;
    detail::Completion closeCompletion;
};

namespace detail {

// Adds a reference; Release drops one and frees the record with the last.
void AddRef(Binding& binding) noexcept;
void Release(Binding& binding) noexcept;

// A reference held for the length of an NDIS call.
class BindingRef {
public:
    BindingRef() = default;
    explicit BindingRef(Binding* binding) noexcept : binding_(binding) {}
    ~BindingRef() {
        if (binding_ != nullptr) {
            Release(*binding_);
        }
    }
    BindingRef(const BindingRef&) = delete;
    BindingRef& operator=(const BindingRef&) = delete;
    BindingRef(BindingRef&& other) noexcept : binding_(other.binding_) { other.binding_ = nullptr; }

    Binding* get() const noexcept { return binding_; }
    Binding& operator*() const noexcept { return *binding_; }
    Binding* operator->() const noexcept { return binding_; }
    explicit operator bool() const noexcept { return binding_ != nullptr; }

private:
    Binding* binding_ = nullptr;
};

// The binding a handle names, if it is a live, unretired binding; otherwise reports
// "ndis.bad-binding-handle" against `call` and gives nothing.
BindingRef AcquireBinding(NDIS_HANDLE handle, const char* call);

// Ends the binding's handle: takes it out of the registry and drops the registry's reference.
// Its record may be gone when this returns.
void Retire(Binding& binding) noexcept;

// Retire in two halves, for a completion whose handler (the close's, a failed open's) is still to
// run: the binding is closed at once, but the protocol's deregistration waits until the handler
// has returned, so that its driver is never unloaded under the handler. RetireHandle returns
// whether it ended the handle; pass that to EndRetire after the handler.
bool RetireHandle(Binding& binding) noexcept;
void EndRetire(Binding& binding, bool ended) noexcept;

}  // namespace detail
}  // namespace vesk::ndis
