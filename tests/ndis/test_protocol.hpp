// A tiny protocol for the NDIS stand-in's tests: its handlers record every call into the
// TestBinding that is their ProtocolBindingContext, with the processor and IRQL it came on.
#pragma once

#include <gtest/gtest.h>
#include <ndis.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/scripted/scripted_adapter.hpp"
#include "ndis/adapter.hpp"
#include "nt/core/machine.hpp"

namespace vesk::ndis::testing {

enum class Handler : std::uint8_t {
    OpenComplete,
    CloseComplete,
    SendComplete,
    TransferComplete,
    RequestComplete,
    ResetComplete,
    Receive,
    ReceiveComplete,
    Unbind,
};

struct HandlerCall {
    Handler handler;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    void* object = nullptr;  // the packet or request handed back
    UINT bytes = 0;          // transfers: BytesTransferred
    int cpu = -1;            // the processor it ran on; -1 for a client thread
    KIRQL irql = PASSIVE_LEVEL;
};

struct Received {
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> lookahead;
    UINT packetSize = 0;
    int cpu = -1;
    KIRQL irql = PASSIVE_LEVEL;
};

class TestBinding {
public:
    NDIS_HANDLE handle = nullptr;  // NdisOpenAdapter writes it here
    // Runs inside ReceiveHandler, after the call is recorded; its status is returned to NDIS.
    std::function<NDIS_STATUS(TestBinding& self, NDIS_HANDLE macReceiveContext)> onReceive;
    // What the unbind handler does: close the binding (a pended close ends the unbind through
    // NdisCompleteUnbindAdapter in the close completion), or keep it and store this status.
    std::optional<NDIS_STATUS> unbindKeepsBinding;
    NDIS_HANDLE unbindContext = nullptr;  // a pended unbind's, until the close completes

    std::vector<HandlerCall> Calls() const;
    std::vector<Received> Receives() const;
    std::size_t Count(Handler handler) const;
    // The calls of one handler, oldest first.
    std::vector<HandlerCall> CallsOf(Handler handler) const;

    void Record(const HandlerCall& call);
    void RecordReceive(Received received);

private:
    mutable std::mutex mutex_;
    std::vector<HandlerCall> calls_;
    std::vector<Received> receives_;
};

// The characteristics record of the tiny protocol "TestProto" of the given version, all ten
// required handlers set; from 4.0 on with a bind handler that records its calls and an unbind
// handler that records its call and closes the binding.
NDIS_PROTOCOL_CHARACTERISTICS TestCharacteristics(UCHAR major = 4, UCHAR minor = 0);

// Device names the tiny protocol's bind handler was called with, since the last Clear.
std::vector<std::u16string> BindCalls();
void ClearBindCalls();

// A counted string over a UTF-16 text that it owns.
class Name {
public:
    explicit Name(std::u16string text);
    PNDIS_STRING get() noexcept { return &string_; }

private:
    std::u16string text_;
    NDIS_STRING string_{};
};

std::vector<std::uint8_t> Frame(const MacAddress& destination, const MacAddress& source,
                                std::size_t dataLength);

inline constexpr MacAddress kStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr MacAddress kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr MacAddress kGroupListed{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
inline constexpr MacAddress kGroupUnlisted{0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
inline constexpr char16_t kAdapterName[] = u"\\Device\\Scripted0";

adapters::ScriptedAdapterOptions DefaultAdapterOptions();

// A machine with the tiny protocol registered and one scripted adapter, kAdapterName.
class NdisTest : public ::testing::Test {
protected:
    explicit NdisTest(const nt::MachineOptions& machine = {},
                      const adapters::ScriptedAdapterOptions& adapter = DefaultAdapterOptions());
    ~NdisTest() override;

    // NdisOpenAdapter with the media 802.3 and WAN, as the driver passes them.
    NDIS_STATUS Open(TestBinding& binding, std::u16string name = kAdapterName);
    // Opens and expects success at once.
    void OpenNow(TestBinding& binding);
    // Closes and expects success at once.
    void CloseNow(TestBinding& binding);
    NDIS_STATUS Request(TestBinding& binding, NDIS_REQUEST& request);
    NDIS_STATUS SetFilter(TestBinding& binding, ULONG filter);
    // The binding's packet filter, by query.
    ULONG Filter(TestBinding& binding);

    nt::Machine machine_;
    std::unique_ptr<adapters::ScriptedAdapter> adapter_;
    NDIS_HANDLE protocol_ = nullptr;
};

// A request for one OID with its own information buffer.
struct OidRequest {
    OidRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<std::uint8_t> buffer);
    OidRequest(const OidRequest&) = delete;
    OidRequest& operator=(const OidRequest&) = delete;
    NDIS_REQUEST request{};
    std::vector<std::uint8_t> buffer;
};

std::vector<std::uint8_t> UlongBytes(ULONG value);

// Takes every buffer off the packet, as a protocol does before it frees one, and frees it.
inline void UnchainAndFree(PNDIS_PACKET packet) {
    PNDIS_BUFFER buffer = nullptr;
    do {
        NdisUnchainBufferAtFront(packet, &buffer);
    } while (buffer != nullptr);
    NdisFreePacket(packet);
}

}  // namespace vesk::ndis::testing
