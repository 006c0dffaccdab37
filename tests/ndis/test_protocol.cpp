/*
 * Provides the recording protocol and the fixture that the NDIS tests run on. A handler gets back,
 * as its context, the TestBinding that Open handed to NdisOpenAdapter, and appends what it saw to
 * that binding's mutex-guarded lists, which tests read as copies. Bind has no binding yet, so its
 * calls go to a list shared by the process, behind its own mutex. NdisTest brings up the machine,
 * the adapter and the protocol registration in that order, and takes them down in reverse once the
 * processors are drained.
 */
#include "test_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "nt/core/irql.hpp"
#include "nt/core/processors.hpp"

namespace vesk::ndis::testing {
namespace {

// The cast holds only because Open passes the TestBinding itself as the binding context, so a
// binding must stay at its address until its close has completed.
TestBinding& Of(NDIS_HANDLE context) { return *static_cast<TestBinding*>(context); }

// Processor and IRQL are sampled here, so this has to run inside the handler being recorded, not
// from work it defers.
void Note(NDIS_HANDLE context, Handler handler, NDIS_STATUS status = NDIS_STATUS_SUCCESS,
          void* object = nullptr, UINT bytes = 0) {
    Of(context).Record({handler, status, object, bytes, nt::CurrentProcessor(), KeGetCurrentIrql()});
}

VOID NTAPI OpenComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS) {
    Note(context, Handler::OpenComplete, status);
}
VOID NTAPI CloseComplete(NDIS_HANDLE context, NDIS_STATUS status) {
    Note(context, Handler::CloseComplete, status);
    // Taking and clearing the context in one step ends a pended unbind once. It is null when a
    // test closed the binding itself, and then there is no unbind to complete.
    if (NDIS_HANDLE unbind = std::exchange(Of(context).unbindContext, nullptr); unbind != nullptr) {
        NdisCompleteUnbindAdapter(unbind, NDIS_STATUS_SUCCESS);
    }
}
VOID NTAPI SendComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status) {
    Note(context, Handler::SendComplete, status, packet);
}
VOID NTAPI TransferComplete(NDIS_HANDLE context, PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes) {
    Note(context, Handler::TransferComplete, status, packet, bytes);
}
VOID NTAPI ResetComplete(NDIS_HANDLE context, NDIS_STATUS status) {
    Note(context, Handler::ResetComplete, status);
}
VOID NTAPI RequestComplete(NDIS_HANDLE context, PNDIS_REQUEST request, NDIS_STATUS status) {
    Note(context, Handler::RequestComplete, status, request);
}

// Header and lookahead are copied because NDIS lends both pointers for the length of the call
// only.
NDIS_STATUS NTAPI Receive(NDIS_HANDLE context, NDIS_HANDLE macReceiveContext, PVOID header, UINT headerSize,
                          PVOID lookahead, UINT lookaheadSize, UINT packetSize) {
    const auto* h = static_cast<const std::uint8_t*>(header);
    const auto* l = static_cast<const std::uint8_t*>(lookahead);
    Received received;
    received.header.assign(h, h + headerSize);
    received.lookahead.assign(l, l + lookaheadSize);
    received.packetSize = packetSize;
    received.cpu = nt::CurrentProcessor();
    received.irql = KeGetCurrentIrql();
    TestBinding& binding = Of(context);
    // Stored before the call is noted: a thread that sees the Receive entry in Calls() then also
    // finds the frame in Receives().
    binding.RecordReceive(std::move(received));
    Note(context, Handler::Receive);
    // No lock is held here, so the hook may call Count or CallsOf on the same binding; the mutex
    // is not recursive.
    return binding.onReceive ? binding.onReceive(binding, macReceiveContext) : NDIS_STATUS_SUCCESS;
}

VOID NTAPI ReceiveComplete(NDIS_HANDLE context) { Note(context, Handler::ReceiveComplete); }
// The status handlers record nothing, and Handler has no values for them; they only fill their
// slots in the characteristics.
VOID NTAPI Status(NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}
VOID NTAPI StatusComplete(NDIS_HANDLE) {}

std::mutex bindMutex;
std::vector<std::u16string> bindCalls;

// Reports success without opening the adapter; tests open their bindings themselves through
// NdisTest::Open.
VOID NTAPI Bind(PNDIS_STATUS status, NDIS_HANDLE, PNDIS_STRING deviceName, PVOID, PVOID) {
    std::lock_guard lock(bindMutex);
    // Length counts bytes, so it is halved to get UTF-16 units: 34 bytes make 17 units. No
    // terminator is relied on.
    bindCalls.emplace_back(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
    *status = NDIS_STATUS_SUCCESS;
}

VOID NTAPI Unbind(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE unbindContext) {
    Note(context, Handler::Unbind);
    TestBinding& binding = Of(context);
    if (binding.unbindKeepsBinding) {
        *status = *binding.unbindKeepsBinding;
        return;
    }
    binding.unbindContext = unbindContext;  // before the close, whose completion may come first
    NDIS_STATUS closed = NDIS_STATUS_FAILURE;
    NdisCloseAdapter(&closed, binding.handle);
    // The unbind stays open, and CloseComplete finishes it with the context saved above.
    if (closed == NDIS_STATUS_PENDING) {
        *status = NDIS_STATUS_PENDING;
        return;
    }
    // The close finished within the call, so the status returned here ends the unbind. A context
    // left behind would make a later CloseComplete on this binding complete it a second time.
    binding.unbindContext = nullptr;
    *status = NDIS_STATUS_SUCCESS;
}

// A writable array, because NDIS_STRING holds a non-const pointer, and a static one, because
// characteristics records returned by value keep pointing at it.
WCHAR protocolName[] = u"TestProto";

}  // namespace

// Returns a copy, so the caller can walk it while handlers on other processors go on appending.
std::vector<HandlerCall> TestBinding::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Received> TestBinding::Receives() const {
    std::lock_guard lock(mutex_);
    return receives_;
}

std::size_t TestBinding::Count(Handler handler) const { return CallsOf(handler).size(); }

std::vector<HandlerCall> TestBinding::CallsOf(Handler handler) const {
    std::lock_guard lock(mutex_);
    std::vector<HandlerCall> of;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(of),
                 [handler](const HandlerCall& c) { return c.handler == handler; });
    return of;
}

void TestBinding::Record(const HandlerCall& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

void TestBinding::RecordReceive(Received received) {
    std::lock_guard lock(mutex_);
    receives_.push_back(std::move(received));
}

NDIS_PROTOCOL_CHARACTERISTICS TestCharacteristics(UCHAR major, UCHAR minor) {
    NDIS_PROTOCOL_CHARACTERISTICS c{};
    c.MajorNdisVersion = major;
    c.MinorNdisVersion = minor;
    c.OpenAdapterCompleteHandler = OpenComplete;
    c.CloseAdapterCompleteHandler = CloseComplete;
    c.SendCompleteHandler = SendComplete;
    c.TransferDataCompleteHandler = TransferComplete;
    c.ResetCompleteHandler = ResetComplete;
    c.RequestCompleteHandler = RequestComplete;
    c.ReceiveHandler = Receive;
    c.ReceiveCompleteHandler = ReceiveComplete;
    c.StatusHandler = Status;
    c.StatusCompleteHandler = StatusComplete;
    c.Name.Buffer = protocolName;
    // Both lengths are in bytes and only the maximum counts the terminator: nine characters give
    // 18 and 20.
    c.Name.Length = sizeof protocolName - sizeof(WCHAR);
    c.Name.MaximumLength = sizeof protocolName;
    // Below version 4 both handlers stay null from the value-initialization of the record.
    if (major >= 4) {
        c.BindAdapterHandler = Bind;
        c.UnbindAdapterHandler = Unbind;
    }
    return c;
}

std::vector<std::u16string> BindCalls() {
    std::lock_guard lock(bindMutex);
    return bindCalls;
}

void ClearBindCalls() {
    std::lock_guard lock(bindMutex);
    bindCalls.clear();
}

// Buffer is taken from the member after the move, so get() is good only while this object lives.
// Length is a byte count in a USHORT, which limits the text to 32,767 units.
Name::Name(std::u16string text) : text_(std::move(text)) {
    string_.Buffer = text_.data();
    string_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
    string_.MaximumLength = string_.Length;
}

// Builds destination, source, a two-byte type and then patterned data. The pattern runs 3, 10, 17
// and so on, modulo 256; as 7 is odd, any 256 consecutive bytes all differ, so a copy from a
// slightly wrong offset shows up in a comparison.
std::vector<std::uint8_t> Frame(const MacAddress& destination, const MacAddress& source,
                                std::size_t dataLength) {
    std::vector<std::uint8_t> frame(kEthernetHeaderSize + dataLength);
    std::copy(destination.begin(), destination.end(), frame.begin());
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    for (std::size_t i = 0; i < dataLength; ++i) {
        frame[kEthernetHeaderSize + i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return frame;
}

adapters::ScriptedAdapterOptions DefaultAdapterOptions() {
    adapters::ScriptedAdapterOptions options;
    options.adapter.deviceName = kAdapterName;
    options.adapter.stationAddress = kStation;
    options.adapter.permanentAddress = kStation;
    options.adapter.lookaheadSize = 32;
    options.adapter.multicastListSize = 4;
    // kGroupUnlisted is left out on purpose, which gives tests a group address outside the list.
    options.adapter.multicastList = {kGroupListed};
    return options;
}

NdisTest::NdisTest(const nt::MachineOptions& machine, const adapters::ScriptedAdapterOptions& adapter)
    : machine_(machine) {
    auto created = adapters::ScriptedAdapter::Create(adapter);
    // A constructor cannot use the ASSERT macros, since they return a value-less statement from a
    // void function; leaving early keeps protocol_ null, which the destructor checks.
    if (!created.ok()) {
        ADD_FAILURE() << created.message();
        return;
    }
    adapter_ = std::move(created).value();
    NDIS_PROTOCOL_CHARACTERISTICS c = TestCharacteristics();
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisRegisterProtocol(&status, &protocol_, &c, sizeof c);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
}

NdisTest::~NdisTest() {
    // Work still queued on the processors may call the handlers or the adapter, so it has to
    // finish before either goes away. machine_ is the first member declared and is therefore
    // destroyed last.
    nt::processors::Drain();
    if (protocol_ != nullptr) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisDeregisterProtocol(&status, protocol_);
    }
    adapter_.reset();
}

// The result may be NDIS_STATUS_PENDING, in which case the final status arrives in OpenComplete.
NDIS_STATUS NdisTest::Open(TestBinding& binding, std::u16string name) {
    NDIS_MEDIUM media[] = {NdisMedium802_3, NdisMediumWan};
    Name adapterName(std::move(name));
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_STATUS openError = NDIS_STATUS_FAILURE;
    // NDIS writes the index of the chosen medium here; 99 is no valid index into the two entries.
    UINT medium = 99;
    NdisOpenAdapter(&status, &openError, &binding.handle, &medium, media, 2, protocol_, &binding,
                    adapterName.get(), 0, nullptr);
    return status;
}

// Returns void because ASSERT_EQ requires it; a test that wants to examine the status calls Open
// instead.
void NdisTest::OpenNow(TestBinding& binding) { ASSERT_EQ(Open(binding), NDIS_STATUS_SUCCESS); }

void NdisTest::CloseNow(TestBinding& binding) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisCloseAdapter(&status, binding.handle);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
}

NDIS_STATUS NdisTest::Request(TestBinding& binding, NDIS_REQUEST& request) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisRequest(&status, binding.handle, &request);
    return status;
}

NDIS_STATUS NdisTest::SetFilter(TestBinding& binding, ULONG filter) {
    OidRequest set(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, UlongBytes(filter));
    return Request(binding, set.request);
}

ULONG NdisTest::Filter(TestBinding& binding) {
    OidRequest query(NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER,
                     std::vector<std::uint8_t>(4));
    EXPECT_EQ(Request(binding, query.request), NDIS_STATUS_SUCCESS);
    ULONG filter = 0;
    std::memcpy(&filter, query.buffer.data(), sizeof filter);
    return filter;
}

// The pointer is taken from the member, not the parameter, and copying is deleted because a copy
// would point into the source's buffer. The query arm of the union also serves set requests, as
// both arms begin with the same three fields. Empty input gives a null pointer and length 0.
OidRequest::OidRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<std::uint8_t> bytes)
    : buffer(std::move(bytes)) {
    request.RequestType = type;
    request.DATA.QUERY_INFORMATION.Oid = oid;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
    request.DATA.QUERY_INFORMATION.InformationBufferLength = static_cast<UINT>(buffer.size());
}

// Host byte order, which is how Filter reads the value back.
std::vector<std::uint8_t> UlongBytes(ULONG value) {
    std::vector<std::uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace vesk::ndis::testing
