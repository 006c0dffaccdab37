// NdisOpenAdapter, and the adapter's completion of an open it pended.
//
// The adapter name, the medium array and the other out-parameters are used only during the call;
// the binding handle is written before the adapter hears of the open, so it is in place however
// the open completes.
#include <ndis.h>

#include <string>
#include <string_view>

#include "ndis/adapter.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/outcome.hpp"
#include "ndis/core/registry.hpp"
#include "ndis/core/text.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {
namespace {

// Also serves as the marker by which NdisOpenAdapter, once the registry's lock is released, tells
// the one refusal it reports to the verifier from the others, so those must keep different values.
constexpr NDIS_STATUS kUnknownProtocol = NDIS_STATUS_FAILURE;

// Length counts bytes, not characters: a Length of 12 gives a view of 6 characters, and no
// terminator is needed. A missing name gives an empty view, which the open refuses as an adapter
// not found. The view borrows the caller's buffer.
std::u16string_view NameOf(const NDIS_STRING* name) noexcept {
    if (name == nullptr || name->Buffer == nullptr) {
        return {};
    }
    return {name->Buffer, name->Length / sizeof(WCHAR)};
}

// Ends an open the adapter finished at once.
void FinishOpenNow(Binding& binding, NDIS_STATUS status) noexcept {
    const bool opened = status == NDIS_STATUS_SUCCESS;
    // The new state and the unlinking share one hold of the lock, so a woken waiter never finds a
    // closed binding still in the list.
    binding.adapter.shared.With([&](AdapterShared& shared) {
        binding.state = opened ? BindingState::Open : BindingState::Closed;
        if (!opened) {
            AdapterRecord::Unlink(shared, binding);
        }
        binding.adapter.shared.WakeWaiters();  // a removal waiting for the open to settle
    });
    // Retire and Release may take the registry's lock, so they run after the adapter's is
    // released. On failure they drop both references, 2 to 1 to 0, and the record is freed; on
    // success the registry's reference remains.
    if (!opened) {
        Retire(binding);
    }
    Release(binding);  // the open's reference
}

}  // namespace
}  // namespace vesk::ndis::detail

namespace vesk::ndis {

// Only claims the open and queues its completion; the state stays Opening until that completion
// runs and settles it.
void CompleteOpen(Binding& binding, NDIS_STATUS status, unsigned cpu) {
    detail::BindingState state = detail::BindingState::Opening;
    const bool pending = binding.adapter.shared.With([&](detail::AdapterShared&) {
        state = binding.state;
        // Tested and set under one hold of the lock, so of two completions for the same open the
        // second is reported instead of queueing the same record twice.
        if (state != detail::BindingState::Opening || binding.openCompleting) {
            return false;
        }
        binding.openCompleting = true;
        return true;
    });
    if (!pending) {
        nt::verifier::Report("ndis.adapter-bad-completion",
                             "CompleteOpen: binding " + std::to_string(binding.id) + " is " +
                                 detail::BindingStateName(state) + ", with no open pending at the adapter");
        return;
    }
    // Must be stored before the queueing, since the completion may run on the other processor at
    // once and reads it.
    binding.openCompletion.status = detail::FinalStatus(status, "CompleteOpen");
    detail::QueueCompletion(binding.openCompletion, cpu);
}

}  // namespace vesk::ndis

extern "C" {

VOID NTAPI NdisOpenAdapter(PNDIS_STATUS Status, PNDIS_STATUS OpenErrorStatus, PNDIS_HANDLE NdisBindingHandle,
                           PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                           NDIS_HANDLE NdisProtocolHandle, NDIS_HANDLE ProtocolBindingContext,
                           PNDIS_STRING AdapterName, UINT OpenOptions, PSTRING AddressingInformation) {
    namespace detail = vesk::ndis::detail;
    namespace nt = vesk::nt;
    UNREFERENCED_PARAMETER(OpenOptions);
    UNREFERENCED_PARAMETER(AddressingInformation);
    if (OpenErrorStatus != nullptr) {
        *OpenErrorStatus = NDIS_STATUS_SUCCESS;
    }
    if (nt::CurrentIrql() > PASSIVE_LEVEL) {
        nt::RequireIrqlAtMost(PASSIVE_LEVEL, "NdisOpenAdapter");
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    // Upper-cased like AdapterRecord::upperName, which makes the lookup ignore case; done before
    // the lock is taken.
    const std::u16string upperName = detail::UpperName(detail::NameOf(AdapterName));
    vesk::ndis::Binding* binding = nullptr;
    UINT medium = 0;
    // The lookups and the linking share one hold of the registry's lock, so the protocol and
    // adapter found are still registered when the binding joins them. A refusal leaves `binding`
    // null and only hands out a status; reporting waits until the lock is released.
    const NDIS_STATUS refused = detail::Registry().With([&](detail::RegistryState& state) -> NDIS_STATUS {
        std::shared_ptr<detail::ProtocolRecord> protocol = detail::FindProtocol(state, NdisProtocolHandle);
        if (protocol == nullptr) {
            return detail::kUnknownProtocol;
        }
        vesk::ndis::AdapterRecord* adapter =
            upperName.empty() ? nullptr : detail::FindAdapter(state, upperName);
        if (adapter == nullptr) {
            return NDIS_STATUS_ADAPTER_NOT_FOUND;
        }
        // The first medium of the caller's array that the adapter has.
        for (medium = 0; MediumArray != nullptr && medium < MediumArraySize; ++medium) {
            if (MediumArray[medium] == adapter->options.medium) {
                break;
            }
        }
        // Reaching the array's size means no entry matched. If the adapter's medium is the second
        // of three, the loop stops with `medium` at 1, the index the caller gets; with a size of 0
        // the test is 0 == 0 and the open is refused.
        if (MediumArray == nullptr || medium == MediumArraySize) {
            return NDIS_STATUS_UNSUPPORTED_MEDIA;
        }
        binding = new vesk::ndis::Binding(state.nextBindingId++, protocol, ProtocolBindingContext, *adapter);
        // Relaxed is enough because no other thread can reach the record yet. Retire drops the
        // first reference; the second goes when the open finishes, in FinishOpenNow or in the
        // open's completion.
        binding->refs.store(2, std::memory_order_relaxed);  // the registry's and the open's
        state.bindings.insert(binding);
        // Taken back by Retire, whether the open fails or the binding is closed later.
        ++protocol->openBindings;
        // The adapter's lock is taken inside the registry's here. Taking them the other way round
        // elsewhere could deadlock, which is why Retire and Release are kept out of the adapter's
        // lock.
        adapter->shared.With(
            [binding](detail::AdapterShared& shared) { vesk::ndis::AdapterRecord::Link(shared, *binding); });
        return NDIS_STATUS_SUCCESS;
    });
    if (binding == nullptr) {
        if (refused == detail::kUnknownProtocol) {
            nt::verifier::Report("ndis.bad-protocol-handle",
                                 "NdisOpenAdapter: " + detail::Pointer(NdisProtocolHandle) +
                                     " is not the handle of a registered protocol");
        }
        *Status = refused;
        return;
    }

    *SelectedMediumIndex = medium;
    *NdisBindingHandle = binding;
    // Has to come before the adapter's Open: the adapter may call CompleteOpen before Open
    // returns, and preparing the record afterwards would wipe the status already stored in it.
    detail::PrepareCompletion(binding->openCompletion, detail::Operation::Open, *binding);
    nt::sched::Point(nt::sched::Site::Adapter);
    const vesk::ndis::Outcome outcome = binding->adapter.Ops().Open(*binding);
    // From here the binding may be open, and its handlers running on other processors.
    switch (outcome.finish) {
        case vesk::ndis::Finish::Now: {
            // Kept in a local because FinishOpenNow may free the binding.
            const NDIS_STATUS status = detail::FinalStatus(outcome.status, "Adapter::Open");
            detail::FinishOpenNow(*binding, status);
            *Status = status;
            return;
        }
        // The binding must not be touched here: its completion may already have run and, for a
        // failed open, freed the record.
        case vesk::ndis::Finish::Pend:
            *Status = NDIS_STATUS_PENDING;
            return;
        case vesk::ndis::Finish::BeforeReturn:
            // The completion reads this status to settle the state, so it is stored first. The
            // caller still gets NDIS_STATUS_PENDING, because the result reaches the protocol
            // through its completion handler.
            binding->openCompletion.status = detail::FinalStatus(outcome.status, "Adapter::Open");
            detail::RunCompletionBeforeReturn(binding->openCompletion, outcome.cpu);
            *Status = NDIS_STATUS_PENDING;
            return;
    }
}

}  // extern "C"
