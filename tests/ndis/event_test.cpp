// NDIS events are notification events: not signalled when initialised, signalled from a set
// until a reset, a wait with time-out 0 waiting without limit.
#include <gtest/gtest.h>
#include <ndis.h>

#include <atomic>
#include <thread>

#include "nt/core/machine.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::testing {
namespace {

TEST(NdisEvents, StartNotSignalledAndStaySignalledUntilReset) {
    nt::Machine machine({});
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event.Event), 0);
    EXPECT_FALSE(NdisWaitEvent(&event, 1));
    NdisSetEvent(&event);
    EXPECT_TRUE(NdisWaitEvent(&event, 0));
    EXPECT_TRUE(NdisWaitEvent(&event, 0)) << "a notification event stays signalled";
    NdisResetEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event.Event), 0);
    EXPECT_FALSE(NdisWaitEvent(&event, 1));
}

TEST(NdisEvents, AWaitWithoutLimitEndsWhenTheEventIsSet) {
    nt::Machine machine({});
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    std::atomic<bool> waiting{false};
    BOOLEAN result = FALSE;
    std::thread waiter = nt::sched::Spawn("waiter", [&] {
        waiting.store(true);
        result = NdisWaitEvent(&event, 0);
    });
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    NdisSetEvent(&event);
    nt::sched::Join(waiter);
    EXPECT_TRUE(result);
}

}  // namespace
}  // namespace vesk::ndis::testing
