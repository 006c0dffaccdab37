// The verifier at the end of a machine: a handle the test forgot to close is reported.
#include <gtest/gtest.h>

#include "driver/support.hpp"
#include "nt/core/verifier.hpp"
#include "testbench/bench.hpp"

namespace vesk::driver_test {
namespace {

TEST(Teardown, AHandleLeftOpenIsReportedWhenTheBenchGoes) {
    nt::verifier::Capture capture;
    {
        testbench::Bench bench;
        ASSERT_TRUE(bench.OpenHandle().Ok());  // never closed
    }
    EXPECT_TRUE(capture.Saw("teardown.handles"));
    EXPECT_TRUE(capture.Saw("teardown.files"));
}

TEST(Teardown, NothingIsReportedOnceEveryHandleIsClosed) {
    nt::verifier::Capture capture;
    {
        testbench::Bench bench;
        auto client = bench.Open();
        ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    }
    for (const auto& violation : capture.Violations()) ADD_FAILURE() << violation.rule << ": " << violation.detail;
}

}  // namespace
}  // namespace vesk::driver_test
