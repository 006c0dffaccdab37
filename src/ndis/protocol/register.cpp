// NdisRegisterProtocol and NdisDeregisterProtocol.
//
// The characteristics record grows by version; registration reads the version bytes, then only
// as many bytes as that version's record has, however long the caller says its buffer is:
//   3.0: up to Name; 4.0: up to UnloadHandler; 5.0 and 5.1: the whole record.
// The ten handlers from OpenAdapterCompleteHandler to StatusCompleteHandler and a name are
// required.
#include <ndis.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ndis/core/registry.hpp"
#include "ndis/core/text.hpp"
#include "ndis/protocol/bind_calls.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::ndis::detail {
namespace {

// The record length a version needs, or nothing for a version NDIS does not know.
std::optional<UINT> RecordLength(UCHAR major, UCHAR minor) noexcept {
    // Versions match as exact pairs: 4.0 has a length, while 4.1 falls through to nullopt and ends
    // as NDIS_STATUS_BAD_VERSION.
    if (major == 3 && minor == 0) {
        return NDIS30_PROTOCOL_CHARACTERISTICS_LENGTH;
    }
    if (major == 4 && minor == 0) {
        return NDIS40_PROTOCOL_CHARACTERISTICS_LENGTH;
    }
    if (major == 5 && (minor == 0 || minor == 1)) {
        return NDIS50_PROTOCOL_CHARACTERISTICS_LENGTH;
    }
    return std::nullopt;
}

// Optional handlers are not looked at here. A null BindAdapterHandler, for one, is accepted, and
// the bind calls skip such a protocol.
bool HasRequiredHandlers(const NDIS_PROTOCOL_CHARACTERISTICS& c) noexcept {
    return c.OpenAdapterCompleteHandler != nullptr && c.CloseAdapterCompleteHandler != nullptr &&
           c.SendCompleteHandler != nullptr && c.TransferDataCompleteHandler != nullptr &&
           c.ResetCompleteHandler != nullptr && c.RequestCompleteHandler != nullptr &&
           c.ReceiveHandler != nullptr && c.ReceiveCompleteHandler != nullptr && c.StatusHandler != nullptr &&
           c.StatusCompleteHandler != nullptr;
}

bool HasName(const NDIS_STRING& name) noexcept {
    // Length counts bytes, not characters: 6 is a name of three WCHARs, while 7 would cut one in
    // half and is refused.
    return name.Buffer != nullptr && name.Length != 0 && name.Length % sizeof(WCHAR) == 0 &&
           name.Length <= name.MaximumLength;
}

// Reads the record into `protocol`; returns the registration's status.
NDIS_STATUS ReadCharacteristics(const NDIS_PROTOCOL_CHARACTERISTICS* record, UINT length,
                                ProtocolRecord& protocol) {
    // Both version bytes must lie inside the caller's buffer before either is read.
    if (record == nullptr ||
        length < static_cast<UINT>(FIELD_OFFSET(NDIS_PROTOCOL_CHARACTERISTICS, Filler))) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    const UCHAR major = record->MajorNdisVersion;
    const UCHAR minor = record->MinorNdisVersion;
    const std::optional<UINT> needed = RecordLength(major, minor);
    // The version is judged before the full length, so an unknown version in a short buffer gives
    // NDIS_STATUS_BAD_VERSION, not NDIS_STATUS_BAD_CHARACTERISTICS.
    if (!needed) {
        return NDIS_STATUS_BAD_VERSION;
    }
    // A longer buffer is accepted. A 3.0 record in a buffer of 5.0 size has only its 3.0 bytes
    // copied, so its bind handler stays null whatever the buffer holds there.
    if (length < *needed) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    // Only the declared version's bytes are read; the later slots stay zero here.
    std::memcpy(&protocol.handlers, record, *needed);
    // The checks run on the copy, so what passed is exactly what will be called later. On failure
    // the record is left partly filled, and the caller drops it without publishing it.
    if (!HasRequiredHandlers(protocol.handlers) || !HasName(protocol.handlers.Name)) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    protocol.majorVersion = major;
    protocol.minorVersion = minor;
    // The division turns bytes into characters. The copy has to be made before Name is cleared
    // below.
    protocol.name.assign(protocol.handlers.Name.Buffer, protocol.handlers.Name.Length / sizeof(WCHAR));
    // The caller's name buffer is not kept.
    protocol.handlers.Name = {};
    return NDIS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace vesk::ndis::detail

extern "C" {

VOID NTAPI NdisRegisterProtocol(PNDIS_STATUS Status, PNDIS_HANDLE NdisProtocolHandle,
                                PNDIS_PROTOCOL_CHARACTERISTICS ProtocolCharacteristics,
                                UINT CharacteristicsLength) {
    namespace detail = vesk::ndis::detail;
    vesk::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "NdisRegisterProtocol");
    *NdisProtocolHandle = nullptr;
    vesk::ndis::RegistrationCall call;
    call.characteristicsLength = CharacteristicsLength;
    // The log entry wants the version even of a call that will be refused, so this read comes
    // before validation and needs its own guard: two bytes, one for each half of the version.
    if (ProtocolCharacteristics != nullptr && CharacteristicsLength >= 2) {
        call.majorVersion = ProtocolCharacteristics->MajorNdisVersion;
        call.minorVersion = ProtocolCharacteristics->MinorNdisVersion;
    }
    // Appends a copy of `call` to the registry with its final status and hands the status back, so
    // a failing path can log and store it in one statement.
    const auto logged = [&call](NDIS_STATUS status) {
        call.status = status;
        detail::Registry().With([&call](detail::RegistryState& state) { state.registrationCalls.push_back(call); });
        return status;
    };
    // The exchange reads and clears the setting in one registry call, so one injected failure hits
    // one registration. It comes before validation, so even a bad record gets the injected status.
    const std::optional<NDIS_STATUS> injected = detail::Registry().With(
        [](detail::RegistryState& state) { return std::exchange(state.failNextRegistration, std::nullopt); });
    if (injected) {
        *Status = logged(*injected);
        return;
    }
    auto protocol = std::make_shared<detail::ProtocolRecord>();
    const NDIS_STATUS status =
        detail::ReadCharacteristics(ProtocolCharacteristics, CharacteristicsLength, *protocol);
    if (status != NDIS_STATUS_SUCCESS) {
        *Status = logged(status);
        return;
    }
    protocol->characteristicsLength = CharacteristicsLength;
    (void)logged(NDIS_STATUS_SUCCESS);
    // The list gets its own shared reference. The local one keeps the record alive through the
    // bind calls below, even if a handler deregisters the protocol meanwhile.
    detail::Registry().With(
        [&protocol](detail::RegistryState& state) { state.protocols.push_back(protocol); });
    *NdisProtocolHandle = protocol.get();
    *Status = NDIS_STATUS_SUCCESS;
    // Comes last because the bind handlers run inside this call: by then the handle and status are
    // stored and the protocol is in the list, so a handler can already use the handle.
    detail::OfferAdaptersTo(*protocol);
}

VOID NTAPI NdisDeregisterProtocol(PNDIS_STATUS Status, NDIS_HANDLE NdisProtocolHandle) {
    namespace detail = vesk::ndis::detail;
    vesk::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "NdisDeregisterProtocol");
    enum class Outcome { Unknown, Bound, Deregistered };
    std::size_t bindings = 0;
    // A binding closed whose completion handler is still running is waited for: the driver may
    // unload as soon as its handler has let its close go on, before the handler has returned.
    const auto handlersDue = [NdisProtocolHandle](const detail::RegistryState& state) -> std::size_t {
        for (const auto& protocol : state.protocols) {
            if (protocol.get() == NdisProtocolHandle) return protocol->handlersDue;
        }
        return 0;
    };
    const Outcome outcome = detail::Registry().WaitThen(
        [&](const detail::RegistryState& state) {
            return "NdisDeregisterProtocol waits for " + std::to_string(handlersDue(state)) +
                   " completion handler(s) of closed bindings to return";
        },
        [&](const detail::RegistryState& state) { return handlersDue(state) == 0; },
        [&](detail::RegistryState& state) {
            for (auto it = state.protocols.begin(); it != state.protocols.end(); ++it) {
                if (it->get() != NdisProtocolHandle) {
                    continue;
                }
                bindings = (*it)->openBindings;
                if (bindings != 0) {
                    return Outcome::Bound;
                }
                state.protocols.erase(it);
                return Outcome::Deregistered;
            }
            return Outcome::Unknown;
        });
    switch (outcome) {
        case Outcome::Unknown:
            vesk::nt::verifier::Report("ndis.bad-protocol-handle",
                                       "NdisDeregisterProtocol: " + detail::Pointer(NdisProtocolHandle) +
                                           " is not the handle of a registered protocol");
            *Status = NDIS_STATUS_FAILURE;
            return;
        case Outcome::Bound:
            // The protocol stays registered: its bindings still call its handlers.
            vesk::nt::verifier::Report("ndis.deregister-with-open-bindings",
                                       "NdisDeregisterProtocol: the protocol still has " +
                                           std::to_string(bindings) + " binding(s) not closed");
            *Status = NDIS_STATUS_FAILURE;
            return;
        case Outcome::Deregistered:
            *Status = NDIS_STATUS_SUCCESS;
            return;
    }
}

}  // extern "C"
