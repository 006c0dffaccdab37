// The adapter side: options checked at registration, the scripted adapter's record of what it
// was given, its completion of pended operations, and deregistration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ndis.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ndis/control.hpp"
#include "nt/core/processors.hpp"
#include "nt/sched/sched.hpp"
#include "nt/core/verifier.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using adapters::Op;
using adapters::Plan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(AdapterOptions, AreCheckedWhenTheAdapterRegisters) {
    nt::Machine machine({});
    using Edit = std::function<void(AdapterOptions&)>;
    struct Row {
        const char* name;
        Edit edit;
        const char* problem;  // a part of the error; nullptr when the options are good
    } rows[] = {
        {"the defaults of the tests", [](AdapterOptions&) {}, nullptr},
        {"a name outside \\Device", [](AdapterOptions& o) { o.deviceName = u"\\Dev\\X"; }, "deviceName"},
        {"the prefix alone", [](AdapterOptions& o) { o.deviceName = u"\\Device\\"; }, "deviceName"},
        {"an unknown medium", [](AdapterOptions& o) { o.medium = static_cast<NDIS_MEDIUM>(7); }, "medium"},
        {"a group station address", [](AdapterOptions& o) { o.stationAddress = kGroupListed; },
         "stationAddress"},
        {"a group permanent address", [](AdapterOptions& o) { o.permanentAddress = kBroadcast; },
         "permanentAddress"},
        {"no lookahead", [](AdapterOptions& o) { o.lookaheadSize = 0; }, "lookaheadSize"},
        {"a lookahead above the frame size", [](AdapterOptions& o) { o.lookaheadSize = 1501; },
         "lookaheadSize"},
        {"frames of no data", [](AdapterOptions& o) { o.maximumFrameSize = 0; }, "maximumFrameSize"},
        {"frames too long for a UINT16 total", [](AdapterOptions& o) { o.maximumFrameSize = 65522; },
         "maximumFrameSize"},
        {"a largest frame for tagged frames", [](AdapterOptions& o) { o.largestFrame = 1518; }, nullptr},
        {"a largest frame below header + MTU", [](AdapterOptions& o) { o.largestFrame = 1513; }, "largestFrame"},
        {"a largest frame past 65535", [](AdapterOptions& o) { o.largestFrame = 65536; }, "largestFrame"},
        {"no link speed", [](AdapterOptions& o) { o.linkSpeed = 0; }, "linkSpeed"},
        {"a huge multicast list", [](AdapterOptions& o) { o.multicastListSize = 1025; }, "multicastListSize"},
        {"more groups than room", [](AdapterOptions& o) { o.multicastList.assign(5, kGroupListed); }, "room"},
        {"a unicast address as a group", [](AdapterOptions& o) { o.multicastList = {kOther}; }, "group"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        adapters::ScriptedAdapterOptions options = DefaultAdapterOptions();
        row.edit(options.adapter);
        auto adapter = adapters::ScriptedAdapter::Create(options);
        if (row.problem == nullptr) {
            EXPECT_TRUE(adapter.ok()) << adapter.message();
        } else {
            ASSERT_FALSE(adapter.ok());
            EXPECT_THAT(adapter.message(), HasSubstr(row.problem));
            EXPECT_EQ(RegisteredAdapters(), 0u);
        }
    }
}

TEST(AdapterOptions, ANameIsRegisteredOnceWhateverItsCase) {
    nt::Machine machine({});
    auto first = adapters::ScriptedAdapter::Create(DefaultAdapterOptions());
    ASSERT_TRUE(first.ok());
    adapters::ScriptedAdapterOptions options = DefaultAdapterOptions();
    // Differs from the first adapter's name in case alone. The first result stays in scope, so its
    // registration still stands when the second is tried.
    options.adapter.deviceName = u"\\device\\SCRIPTED0";
    auto second = adapters::ScriptedAdapter::Create(options);
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.message(), HasSubstr("already registered"));
}

class ScriptedAdapter : public NdisTest {
protected:
    void SetUp() override {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        // Room for four packets, each with 16 bytes reserved for the protocol; the tests below
        // hold three at most.
        NdisAllocatePacketPool(&status, &pool_, 4, 16);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
        OpenNow(binding_);
    }
    void TearDown() override {
        // Completions still queued on a processor use the binding and its packets, so they run
        // first, then the binding closes, and the pool goes last.
        nt::processors::Drain();
        CloseNow(binding_);
        NdisFreePacketPool(pool_);
    }
    // A packet of the frame's bytes, split over two buffers.
    PNDIS_PACKET Packet(std::vector<std::uint8_t>& frame, std::array<MDL, 2>& mdls) {
        // The packet only points at the caller's bytes and MDLs, so both must stay in place until
        // the send has completed.
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PNDIS_PACKET packet = nullptr;
        NdisAllocatePacket(&status, &packet, pool_);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        // Halves are rounded down: a 60-byte frame gives 30 and 30, while a frame of one byte
        // gives an empty first buffer and one byte in the second. The adapter has to cope with
        // both when it gathers the frame.
        const ULONG split = static_cast<ULONG>(frame.size() / 2);
        mdls[0] = MDL{};
        mdls[1] = MDL{};
        mdls[0].StartVa = frame.data();
        mdls[0].ByteCount = split;
        mdls[1].StartVa = frame.data() + split;
        mdls[1].ByteCount = static_cast<ULONG>(frame.size()) - split;
        // Each call puts its buffer at the front, so the second half goes in first for the chain
        // to read in frame order.
        NdisChainBufferAtFront(packet, &mdls[1]);
        NdisChainBufferAtFront(packet, &mdls[0]);
        return packet;
    }
    NDIS_STATUS Send(PNDIS_PACKET packet) {
        // NdisSend answers through the out parameter; starting from failure means a call that
        // never wrote it cannot pass for a success.
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisSend(&status, binding_.handle, packet);
        return status;
    }

    TestBinding binding_;
    NDIS_HANDLE pool_ = nullptr;
};

TEST_F(ScriptedAdapter, RecordsEachFrameWholeAndFailsOnesTooLongForTheMedium) {
    // The medium carries a 14-byte header and up to 1500 bytes of data.
    std::vector<std::uint8_t> good = Frame(kOther, kStation, 46);
    std::vector<std::uint8_t> tiny(1, 0x42);
    std::vector<std::uint8_t> tooLong = Frame(kOther, kStation, 1501);
    std::array<MDL, 2> a, b, c;
    PNDIS_PACKET packets[] = {Packet(good, a), Packet(tiny, b), Packet(tooLong, c)};
    EXPECT_EQ(Send(packets[0]), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Send(packets[1]), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Send(packets[2]), NDIS_STATUS_INVALID_PACKET);
    const auto sent = adapter_->Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, good);
    EXPECT_EQ(sent[1].bytes, tiny);
    EXPECT_EQ(sent[2].bytes, tooLong);
    EXPECT_EQ(sent[0].binding, sent[2].binding);
    const AdapterCounters counters = adapter_->Port().Counters();
    EXPECT_EQ(counters.sendsSucceeded, 2u);
    EXPECT_EQ(counters.sendsFailed, 1u);
    for (PNDIS_PACKET packet : packets) {
        UnchainAndFree(packet);
    }
}

TEST_F(ScriptedAdapter, APacketSentWithABrokenBufferChainIsReportedAndNotSent) {
    // NdisChainBufferAtFront and NdisQueryPacket are macros: a driver that changes the chain by
    // hand leaves what NDIS and the miniport read (Tail, the cached counts) wrong.
    std::vector<std::uint8_t> frame = Frame(kOther, kStation, 46);
    std::vector<std::uint8_t> more(20, 0x11);
    MDL extra{};
    extra.StartVa = more.data();
    extra.ByteCount = static_cast<ULONG>(more.size());
    struct Row {
        const char* name;
        std::function<void(PNDIS_PACKET)> breakIt;
        const char* rule;
    } rows[] = {
        {"Tail not the last buffer", [](PNDIS_PACKET packet) { packet->Private.Tail = packet->Private.Head; },
         "ndis.buffer-chain-broken"},
        {"a buffer linked behind Tail by hand",
         [&](PNDIS_PACKET packet) { packet->Private.Tail->Next = &extra; }, "ndis.buffer-chain-broken"},
        {"counts cached before a buffer was linked in by hand",
         [&](PNDIS_PACKET packet) {
             UINT total = 0;
             NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
             extra.Next = packet->Private.Head;
             packet->Private.Head = &extra;
         },
         "ndis.buffer-chain-broken"},
        {"a chain that loops",
         [](PNDIS_PACKET packet) { packet->Private.Tail->Next = packet->Private.Head; }, "ndis.buffer-chain-loops"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        extra.Next = nullptr;
        std::array<MDL, 2> mdls;
        PNDIS_PACKET packet = Packet(frame, mdls);
        row.breakIt(packet);
        {
            nt::verifier::Capture capture;
            EXPECT_EQ(Send(packet), NDIS_STATUS_FAILURE);
            const auto violations = capture.Violations();
            ASSERT_EQ(violations.size(), 1u);
            EXPECT_EQ(violations[0].rule, row.rule);
        }
        EXPECT_TRUE(adapter_->Sent().empty());
        packet->Private.Head = nullptr;  // the buffers are this test's; the chain is dropped whole
        NdisFreePacket(packet);
    }
}

TEST_F(ScriptedAdapter, CompletesPendedOperationsOldestFirstOrTheOneNamed) {
    adapter_->SetDefault(Op::Send, {.finish = Finish::Pend});
    std::vector<std::uint8_t> frame = Frame(kOther, kStation, 46);
    std::array<MDL, 2> mdls[3];
    PNDIS_PACKET packets[3];
    for (int i = 0; i < 3; ++i) {
        packets[i] = Packet(frame, mdls[i]);
        ASSERT_EQ(Send(packets[i]), NDIS_STATUS_PENDING);
    }
    EXPECT_EQ(adapter_->Pending(Op::Send), 3u);
    ASSERT_TRUE(adapter_->CompleteSend(packets[2], NDIS_STATUS_FAILURE).ok());
    nt::processors::Drain();
    ASSERT_TRUE(adapter_->CompleteSend(NDIS_STATUS_SUCCESS, 1).ok());
    nt::processors::Drain();
    const auto done = binding_.CallsOf(Handler::SendComplete);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].object, packets[2]);
    EXPECT_EQ(done[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(done[1].object, packets[0]);
    EXPECT_EQ(done[1].cpu, 1);
    EXPECT_EQ(adapter_->Pending(Op::Send), 1u);
    ASSERT_TRUE(adapter_->CompleteSend().ok());
    EXPECT_FALSE(adapter_->CompleteSend().ok()) << "nothing is pending any more";
    EXPECT_FALSE(adapter_->CompleteReset().ok());
    nt::processors::Drain();
    for (PNDIS_PACKET packet : packets) {
        UnchainAndFree(packet);
    }
}

TEST_F(ScriptedAdapter, RecordsOpensClosesAndResetsByBinding) {
    TestBinding second;
    // The fixture's own binding was opened in SetUp, so it is opens[0] and this one is opens[1].
    OpenNow(second);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisReset(&status, second.handle);
    // Finished within the call, so the result arrives here and the ResetComplete handler is not
    // called for this binding.
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    adapter_->PlanNext(Op::Reset, {.finish = Finish::Pend});
    NdisReset(&status, binding_.handle);
    EXPECT_EQ(status, NDIS_STATUS_PENDING);
    // An unusual status on purpose of telling it apart: the same value has to arrive at the
    // handler unchanged.
    ASSERT_TRUE(adapter_->CompleteReset(NDIS_STATUS_RESET_IN_PROGRESS).ok());
    nt::processors::Drain();
    EXPECT_EQ(binding_.CallsOf(Handler::ResetComplete).at(0).status, NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(second.Count(Handler::ResetComplete), 0u) << "the reset completes to the binding that asked";

    const auto opens = adapter_->Opens();
    ASSERT_EQ(opens.size(), 2u);
    // Resets are listed in the order they were asked for, second binding first, and opens in the
    // order they were made.
    EXPECT_THAT(adapter_->Resets(), ElementsAre(opens[1], opens[0]));
    EXPECT_THAT(adapter_->OpenBindings(), ElementsAre(opens[0], opens[1]));
    CloseNow(second);
    EXPECT_THAT(adapter_->Closes(), ElementsAre(opens[1]));
    EXPECT_THAT(adapter_->OpenBindings(), ElementsAre(opens[0]));
}

TEST_F(ScriptedAdapter, DeregisteringUnbindsEachBindingAndWaitsUntilItsCloseHasFinished) {
    // On 5.1 the removal calls the unbind handler, which closes the binding; a close the adapter
    // pends keeps the removal (and the pended unbind) waiting until it is completed.
    for (Finish close : {Finish::Now, Finish::BeforeReturn, Finish::Pend}) {
        SCOPED_TRACE(static_cast<int>(close));
        // The name can be used again on each pass because the pass before waited for its adapter
        // to be removed.
        adapters::ScriptedAdapterOptions options = DefaultAdapterOptions();
        options.adapter.deviceName = u"\\Device\\Leaving";
        auto leaving = adapters::ScriptedAdapter::Create(options);
        ASSERT_TRUE(leaving.ok());
        adapters::ScriptedAdapter& adapter = *leaving.value();
        TestBinding binding;
        ASSERT_EQ(Open(binding, u"\\Device\\Leaving"), NDIS_STATUS_SUCCESS);
        adapter.PlanNext(Op::Close, {.finish = close, .cpu = 1});
        std::atomic<bool> removed{false};
        // Removal needs its own thread: it blocks until the close has finished, and in the pended
        // case this thread is the one that finishes it.
        std::thread removal = nt::sched::Spawn("removal", [&] {
            leaving.value().reset();
            removed.store(true);
        });
        if (close == Finish::Pend) {
            // Polled with a deadline: the pended close is the state the removal waits in.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (adapter.Pending(Op::Close) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_EQ(adapter.Pending(Op::Close), 1u) << "the unbind never closed the binding";
            // The close is known to be pending at this point, so a flag already set would mean the
            // removal did not wait for it.
            EXPECT_FALSE(removed.load()) << "the removal went on before the close had finished";
            // The last use of the adapter reference. From here the removal may go on and destroy
            // the object behind it.
            ASSERT_TRUE(adapter.CompleteClose(NDIS_STATUS_SUCCESS, 1).ok());
        }
        nt::sched::Join(removal);
        EXPECT_EQ(binding.Count(Handler::Unbind), 1u);
        // A close done at once gives its status to the caller and needs no completion call. The
        // other two ways end in one CloseComplete each, even when it comes before the close has
        // returned.
        EXPECT_EQ(binding.Count(Handler::CloseComplete), close == Finish::Now ? 0u : 1u);
        EXPECT_EQ(binding.unbindContext, nullptr);
        EXPECT_EQ(OpenBindings(), 1u) << "only the fixture's binding is left";
    }
}

TEST_F(ScriptedAdapter, DeregisteringWithABindingItsProtocolKeepsIsAViolation) {
    adapters::ScriptedAdapterOptions options = DefaultAdapterOptions();
    options.adapter.deviceName = u"\\Device\\Leaving";
    auto leaving = adapters::ScriptedAdapter::Create(options);
    ASSERT_TRUE(leaving.ok());
    TestBinding binding;
    // Makes the unbind handler answer with this status and leave the binding open, so the adapter
    // goes while the binding is still there.
    binding.unbindKeepsBinding = NDIS_STATUS_FAILURE;
    ASSERT_EQ(Open(binding, u"\\Device\\Leaving"), NDIS_STATUS_SUCCESS);
    {
        // Catches the violation so that it can be checked here; its scope covers the removal
        // alone, and the calls after it run without a capture.
        nt::verifier::Capture capture;
        leaving.value().reset();
        EXPECT_TRUE(capture.Saw("ndis.adapter-removed-with-bindings"));
    }
    EXPECT_EQ(binding.Count(Handler::Unbind), 1u);
    // The binding reaches the adapter no more, and can still be closed.
    EXPECT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_FAILURE);
    CloseNow(binding);
}

TEST_F(ScriptedAdapter, AnOperationLeftAtARemovedAdapterCanStillBeCompletedThere) {
    // The unbind closes with the operation still at the adapter (reported), so the removal finds
    // no binding left; the adapter's late completion must still find NDIS's records whole, and
    // reaches no handler of the closed binding.
    OidRequest query(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, std::vector<std::uint8_t>(4));
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, pool_);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    struct Row {
        Op op;
        Handler handler;
        std::function<void(TestBinding&, PNDIS_STATUS)> start;
        std::function<ndis::Result<void>(adapters::ScriptedAdapter&)> complete;
    } rows[] = {
        {Op::Send, Handler::SendComplete,
         [&](TestBinding& b, PNDIS_STATUS s) { NdisSend(s, b.handle, packet); },
         [](adapters::ScriptedAdapter& a) { return a.CompleteSend(); }},
        {Op::Request, Handler::RequestComplete,
         [&](TestBinding& b, PNDIS_STATUS s) { NdisRequest(s, b.handle, &query.request); },
         [](adapters::ScriptedAdapter& a) { return a.CompleteRequest(); }},
        {Op::Reset, Handler::ResetComplete, [](TestBinding& b, PNDIS_STATUS s) { NdisReset(s, b.handle); },
         [](adapters::ScriptedAdapter& a) { return a.CompleteReset(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(adapters::OpName(row.op));
        adapters::ScriptedAdapterOptions options = DefaultAdapterOptions();
        options.adapter.deviceName = u"\\Device\\Leaving";
        auto leaving = adapters::ScriptedAdapter::Create(options);
        ASSERT_TRUE(leaving.ok());
        adapters::ScriptedAdapter& adapter = *leaving.value();
        TestBinding binding;
        ASSERT_EQ(Open(binding, u"\\Device\\Leaving"), NDIS_STATUS_SUCCESS);
        adapter.PlanNext(row.op, {.finish = Finish::Pend});
        row.start(binding, &status);
        ASSERT_EQ(status, NDIS_STATUS_PENDING);
        {
            nt::verifier::Capture capture;
            adapter.Deregister();
            EXPECT_TRUE(capture.Saw("ndis.close-with-operations-outstanding"));
        }
        EXPECT_EQ(binding.Count(Handler::Unbind), 1u);
        ASSERT_TRUE(row.complete(adapter).ok());
        nt::processors::Drain();
        EXPECT_EQ(binding.Count(row.handler), 0u);
    }
    NdisFreePacket(packet);  // the protocol's again: freeing it is no violation
}

TEST(AdapterRemoval, OnAMachineBefore51NoUnbindIsCalledAndABindingLeftOpenIsAViolation) {
    nt::MachineOptions version;
    // Set before the machine is built from these options, since it decides whether removal calls
    // unbind handlers at all.
    version.minorVersion = 0;
    nt::Machine machine(version);
    auto leaving = adapters::ScriptedAdapter::Create(DefaultAdapterOptions());
    ASSERT_TRUE(leaving.ok());
    // This test has no fixture, so it registers its own protocol and opens the binding by hand.
    NDIS_PROTOCOL_CHARACTERISTICS c = TestCharacteristics();
    NDIS_HANDLE protocol = nullptr;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisRegisterProtocol(&status, &protocol, &c, sizeof c);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    TestBinding binding;
    NDIS_STATUS error = NDIS_STATUS_SUCCESS;
    UINT medium = 0;
    NDIS_MEDIUM media[] = {NdisMedium802_3};
    Name name{std::u16string(kAdapterName)};
    // One medium is offered, and the index of the chosen one comes back in medium. The address of
    // binding is the context the handlers get, so it has to outlive the close.
    NdisOpenAdapter(&status, &error, &binding.handle, &medium, media, 1, protocol, &binding, name.get(), 0, nullptr);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    {
        nt::verifier::Capture capture;
        leaving.value().reset();
        EXPECT_TRUE(capture.Saw("ndis.adapter-removed-with-bindings"));
    }
    // The violation was reported without the protocol being asked to let go first; on 5.1 the same
    // removal would have made one unbind call.
    EXPECT_EQ(binding.Count(Handler::Unbind), 0u);
    // The handle still works after its adapter has gone, and the binding is closed before the
    // protocol that owns it is deregistered.
    NdisCloseAdapter(&status, binding.handle);
    NdisDeregisterProtocol(&status, protocol);
}

}  // namespace
}  // namespace vesk::ndis::testing
