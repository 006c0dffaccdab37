// A close racing receive indications on two processors, under the seeded scheduler over many
// seeds: however the threads interleave, no receive handler runs once NdisCloseAdapter has
// returned its status or CloseAdapterCompleteHandler has been called.
#include <gtest/gtest.h>
#include <ndis.h>

#include <atomic>

#include "nt/core/processors.hpp"
#include "nt/sched/seeded_scheduler.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using adapters::Op;

TEST(CloseRace, NoReceiveHandlerRunsAfterTheCloseHasFinished) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Half the seeds switch at random points, half run threads by shifting priorities.
        const auto strategy = seed % 4 < 2 ? nt::sched::Strategy::Random : nt::sched::Strategy::Priority;
        nt::sched::SeededRun run({.seed = seed, .strategy = strategy, .expectedSteps = 400});
        nt::Machine machine({.processors = 2});
        auto created = adapters::ScriptedAdapter::Create(DefaultAdapterOptions());
        ASSERT_TRUE(created.ok()) << created.message();
        adapters::ScriptedAdapter& adapter = *created.value();
        NDIS_PROTOCOL_CHARACTERISTICS record = TestCharacteristics();
        NDIS_HANDLE protocol = nullptr;
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisRegisterProtocol(&status, &protocol, &record, sizeof record);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);

        TestBinding binding;
        // Counted with the platform's interlocked calls, which are switch points of the scheduler,
        // so that other threads run while a handler is inside.
        LONG volatile running = 0;
        std::atomic<bool> finished{false};  // the close has finished, by return or by handler
        std::atomic<int> late{0};
        binding.onReceive = [&](TestBinding& self, NDIS_HANDLE) {
            const auto closed = [&] { return finished.load() || self.Count(Handler::CloseComplete) != 0; };
            InterlockedIncrement(&running);
            bool wrong = closed();
            InterlockedExchangeAdd(&running, 0);  // one more switch point inside the handler
            wrong = wrong || closed();
            InterlockedDecrement(&running);
            if (wrong) {
                late.fetch_add(1);
            }
            return NDIS_STATUS_SUCCESS;
        };
        NDIS_MEDIUM medium = NdisMedium802_3;
        Name name(kAdapterName);
        NDIS_STATUS openError = NDIS_STATUS_FAILURE;
        UINT index = 0;
        NdisOpenAdapter(&status, &openError, &binding.handle, &index, &medium, 1, protocol, &binding,
                        name.get(), 0, nullptr);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
        OidRequest set(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER,
                       UlongBytes(NDIS_PACKET_TYPE_BROADCAST));
        NdisRequest(&status, binding.handle, &set.request);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);

        const bool pended = seed % 2 == 0;
        if (pended) {
            adapter.PlanNext(Op::Close, {.finish = Finish::Pend});
        }
        const auto frame = Frame(kBroadcast, kOther, 30);
        auto first = adapter.Indicate(frame, 0);
        auto second = adapter.Indicate(frame, 1);
        ASSERT_TRUE(first.ok() && second.ok());
        NdisCloseAdapter(&status, binding.handle);
        if (pended) {
            ASSERT_EQ(status, NDIS_STATUS_PENDING);
            ASSERT_TRUE(adapter.CompleteClose(NDIS_STATUS_SUCCESS, static_cast<unsigned>(seed / 2 % 2)).ok());
        } else {
            ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(InterlockedExchangeAdd(&running, 0), 0)
                << "a receive handler still ran when the close returned";
            finished.store(true);
        }
        adapter.WaitDelivered(first.value());
        adapter.WaitDelivered(second.value());
        nt::processors::Drain();
        EXPECT_EQ(late.load(), 0);
        EXPECT_EQ(binding.Count(Handler::CloseComplete), pended ? 1u : 0u);
        NdisDeregisterProtocol(&status, protocol);
        created.value().reset();
    }
}

}  // namespace
}  // namespace vesk::ndis::testing
