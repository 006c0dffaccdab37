// A request's end posted to a completion port: the post may wake the port's reapers under its
// wait lock, so it runs with no short lock held, the request's own included; and the port hands
// the entry out with the outcome recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "nt/core/short_lock.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/completion.hpp"
#include "nt/io/completion_port.hpp"

namespace vesk::iotest {
namespace {

TEST(PortPost, ARequestEndIsPostedWithNoShortLockHeld) {
    nt::io::CompletionPort port;
    nt::io::Completion request;
    int context = 0;
    ASSERT_TRUE(request.Route(&port, 7, &context));
    ASSERT_TRUE(request.Begin());
    nt::verifier::Capture capture;
    // Finished off any processor, so that the post wakes the reapers at once, under the port's
    // wait lock.
    request.Finish({STATUS_SUCCESS, 60});
    EXPECT_FALSE(capture.Saw("short-lock.held-across-a-block"))
        << (capture.Count() != 0 ? capture.Violations()[0].detail : std::string());
    nt::io::Completion* taken[2] = {};
    ASSERT_EQ(port.Dequeue(taken, std::chrono::steady_clock::time_point{}), 1u);
    EXPECT_EQ(taken[0], &request);
    EXPECT_EQ(taken[0]->Key(), 7u);
    EXPECT_EQ(taken[0]->Outcome().information, 60u);
}

TEST(PortPost, APlaceThatMayBlockNamesAShortLockHeldAcrossIt) {
    nt::ShortLock lock;
    nt::verifier::Capture capture;
    nt::RequireNoShortLockHeld("a test's wait");
    EXPECT_EQ(capture.Count(), 0u);
    {
        std::lock_guard hold(lock);
        nt::RequireNoShortLockHeld("a test's wait");
    }
    ASSERT_TRUE(capture.Saw("short-lock.held-across-a-block"));
    EXPECT_NE(capture.Violations()[0].detail.find("a test's wait with 1 short lock(s) held"), std::string::npos);
    EXPECT_EQ(nt::ShortLock::HeldByThisThread(), 0u);
}

}  // namespace
}  // namespace vesk::iotest
