// NdisRequest, and the adapter's completion of a request it pended.
//
// Each binding has its own packet filter, 0 when opened. NDIS answers a query of it at once; a
// set is checked here (4 bytes, known bits), passed to the adapter like any set, and takes effect
// for the binding when it finishes with NDIS_STATUS_SUCCESS. Every other request is the adapter's.
// While a request is outstanding its NdisReserved area holds NDIS's mark.
#include <ndis.h>

#include <cstring>
#include <string>

#include "ndis/adapter.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/operation.hpp"
#include "ndis/core/outcome.hpp"
#include "ndis/core/text.hpp"
#include "ndis/request/mark.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {
namespace {

// Carries a protocol's request to the adapter and settles it in one of three ways. NdisRequest
// refuses bad or already outstanding requests, begins an operation, settles packet filter queries
// and bad filter sets itself, and writes the mark before the adapter runs. A request finished at
// once goes through FinishNow, a pended one waits for CompleteRequest, and one finished before
// return is marked completing and passed to CompleteBeforeReturn. The mark is the state these
// steps share: it keeps an outstanding request from being issued again or completed twice, and
// carries the filter to apply.
constexpr ULONG kKnownFilterBits = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                   NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                   NDIS_PACKET_TYPE_PROMISCUOUS;

NDIS_STATUS QueryFilter(const Binding& binding, NDIS_REQUEST& request) noexcept {
    auto& query = request.DATA.QUERY_INFORMATION;
    query.BytesWritten = 0;
    // A null buffer is treated like a short one, whatever its length says: a length of 2 or a null
    // pointer both give BytesNeeded 4 and write nothing.
    if (query.InformationBufferLength < sizeof(ULONG) || query.InformationBuffer == nullptr) {
        query.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The acquire pairs with the release store in FinishNow.
    const ULONG filter = binding.packetFilter.load(std::memory_order_acquire);
    std::memcpy(query.InformationBuffer, &filter, sizeof filter);
    query.BytesWritten = sizeof filter;
    query.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

// Checks a filter set; on success the mark says what it sets, and BytesRead is 4.
NDIS_STATUS CheckFilterSet(NDIS_REQUEST& request, RequestMark& mark) noexcept {
    auto& set = request.DATA.SET_INFORMATION;
    set.BytesRead = 0;
    // A longer buffer is accepted but only its first 4 bytes are used, so a length of 8 still ends
    // with BytesRead 4.
    if (set.InformationBufferLength < sizeof(ULONG) || set.InformationBuffer == nullptr) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG filter = 0;
    std::memcpy(&filter, set.InformationBuffer, sizeof filter);
    set.BytesNeeded = 0;
    // One unknown bit refuses the whole set, with BytesRead still 0 and the mark untouched. A
    // filter of 0 passes and turns reception by filter off.
    if ((filter & ~kKnownFilterBits) != 0) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    set.BytesRead = sizeof filter;
    // The filter is kept in the mark, so a later change to the caller's buffer does not alter what
    // takes effect for the binding.
    mark.setsFilter = true;
    mark.filter = filter;
    return NDIS_STATUS_SUCCESS;
}

// Ends a request the adapter finished at once; the filter set it carries takes effect now.
void FinishNow(Binding& binding, NDIS_REQUEST& request, NDIS_STATUS status) noexcept {
    // Read before ClearMark, which wipes the filter along with the rest.
    const RequestMark mark = ReadMark(request);
    ClearMark(request);
    if (mark.setsFilter && status == NDIS_STATUS_SUCCESS) {
        binding.packetFilter.store(mark.filter, std::memory_order_release);
    }
    EndOperationNow(binding, Operation::Request);
}

}  // namespace
}  // namespace vesk::ndis::detail

namespace vesk::ndis {

void CompleteRequest(Binding& binding, PNDIS_REQUEST request, NDIS_STATUS status, unsigned cpu) {
    detail::RequestMark mark = detail::ReadMark(*request);
    // Refuses a request that is not outstanding, one issued on another binding, and one whose
    // completion is already under way.
    if (!detail::Outstanding(mark) || mark.binding != &binding || mark.completing) {
        nt::verifier::Report("ndis.adapter-bad-completion",
                             "CompleteRequest: request " + detail::Pointer(request) +
                                 " is not pending at the adapter for binding " + std::to_string(binding.id));
        return;
    }
    // Done before the mark changes, so a refusal here leaves the request pending as it was.
    if (!detail::MarkCompleting(binding, detail::Operation::Request, "CompleteRequest")) {
        return;
    }
    // Written before CompleteLater so that a second CompleteRequest is refused. The whole mark
    // goes back, which keeps the filter fields for the completion.
    mark.completing = true;
    detail::WriteMark(*request, mark);
    detail::CompleteLater(binding, detail::Operation::Request, request,
                          detail::FinalStatus(status, "CompleteRequest"), 0, cpu);
}

}  // namespace vesk::ndis

extern "C" {

VOID NTAPI NdisRequest(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_REQUEST NdisRequest) {
    namespace detail = vesk::ndis::detail;
    namespace nt = vesk::nt;
    nt::locks::ExpectNoDriverLockHeld("NdisRequest");
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisRequest");
    detail::BindingRef binding = detail::AcquireBinding(NdisBindingHandle, "NdisRequest");
    if (!binding) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    if (NdisRequest == nullptr) {
        nt::verifier::Report("ndis.bad-request", "NdisRequest: no request");
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    NDIS_REQUEST& request = *NdisRequest;
    // Must come before the mark is overwritten or the filter checks change the request's byte
    // counts, since an outstanding request is still in use.
    if (detail::Outstanding(detail::ReadMark(request))) {
        nt::verifier::Report(
            "ndis.request-outstanding",
            "NdisRequest: request " + detail::Pointer(NdisRequest) + " is already outstanding");
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    NDIS_STATUS refused = NDIS_STATUS_FAILURE;
    if (!detail::BeginOperation(*binding, detail::Operation::Request, false, "NdisRequest", refused)) {
        *Status = refused;
        return;
    }

    detail::RequestMark mark;
    mark.magic = detail::RequestMark::kOutstanding;
    mark.binding = binding.get();
    const bool isSet = request.RequestType == NdisRequestSetInformation;
    // The Oid is read through the query member for sets too; both members of the union begin with
    // it.
    if (request.DATA.QUERY_INFORMATION.Oid == OID_GEN_CURRENT_PACKET_FILTER) {
        const NDIS_STATUS checked =
            isSet ? detail::CheckFilterSet(request, mark) : detail::QueryFilter(*binding, request);
        // A filter query ends here whatever its result, and a set only when its check failed. No
        // mark has been written yet, so ending the operation is all there is to undo.
        if (!isSet || checked != NDIS_STATUS_SUCCESS) {
            detail::EndOperationNow(*binding, detail::Operation::Request);
            *Status = checked;
            return;
        }
    }
    // The adapter may call CompleteRequest before its Request returns, and that call needs to find
    // the mark in place.
    detail::WriteMark(request, mark);
    nt::sched::Point(nt::sched::Site::Adapter);
    const vesk::ndis::Outcome outcome = binding->adapter.Ops().Request(*binding, NdisRequest);
    switch (outcome.finish) {
        case vesk::ndis::Finish::Now: {
            const NDIS_STATUS status = detail::FinalStatus(outcome.status, "Adapter::Request");
            detail::FinishNow(*binding, request, status);
            *Status = status;
            return;
        }
        case vesk::ndis::Finish::Pend:
            *Status = NDIS_STATUS_PENDING;
            return;
        case vesk::ndis::Finish::BeforeReturn:
            mark.completing = true;
            detail::WriteMark(request, mark);
            detail::CompleteBeforeReturn(*binding, detail::Operation::Request, NdisRequest,
                                         detail::FinalStatus(outcome.status, "Adapter::Request"), 0,
                                         outcome.cpu);
            *Status = NDIS_STATUS_PENDING;
            return;
    }
}

}  // extern "C"
