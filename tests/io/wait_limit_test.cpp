// Waits for requests have a limit: a request that never completes is reported with what is still
// pending - which IRPs, on which handles, which one was waited for - instead of hanging the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/completion.hpp"

namespace vesk::iotest {
namespace {

using client::Identity;
using namespace std::chrono_literals;

constexpr ULONG kControlCode = CTL_CODE(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);

class WaitLimit : public ::testing::Test {
protected:
    WaitLimit() {
        DriverSetup setup = BasicDriver();
        // Reads and control requests both go to one queue and stay unfinished until a test
        // completes them.
        setup.dispatch[IRP_MJ_READ] = parked_.Park();
        setup.dispatch[IRP_MJ_DEVICE_CONTROL] = parked_.Park();
        driver_.emplace(setup);
    }
    // Done here as well as in the test, because a failed ASSERT leaves the test body early and the
    // short limit would carry over to later tests.
    ~WaitLimit() override { nt::io::SetDefaultWaitLimit(defaultLimit_); }

    static std::string HandleText(client::Handle handle) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(handle.value));
        return text;
    }

    // The order matters, as members go in reverse: the driver is unloaded while the Parking its
    // routines point to and the machine it runs on still exist.
    nt::io::WaitLimit defaultLimit_ = nt::io::DefaultWaitLimit();
    nt::Machine machine_{nt::MachineOptions{}};
    Parking parked_;
    std::optional<TestDriver> driver_;
};

TEST_F(WaitLimit, TheDefaultIsGenerous) { EXPECT_GE(nt::io::DefaultWaitLimit(), 60s); }

TEST_F(WaitLimit, AWaitThatRunsOutNamesEveryPendingIrpAndTheOneWaitedFor) {
    const auto first = client::CreateFile(kDevicePath, Identity::User);
    const auto second = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(first.Ok() && second.Ok());
    char buffer[8];
    client::Overlapped read;
    client::Overlapped control;
    ASSERT_EQ(client::ReadFile(first.Value(), buffer, sizeof buffer, read), STATUS_PENDING);
    ASSERT_EQ(client::DeviceIoControl(second.Value(), kControlCode, nullptr, 0, nullptr, 0, control), STATUS_PENDING);
    // Both requests have already returned STATUS_PENDING and so are parked. The read was issued
    // first and comes out first.
    PIRP readIrp = parked_.Take();
    PIRP controlIrp = parked_.Take();

    // Once with the limit given, once with the default limit.
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "limit given" : "default limit");
        // A new capture for each pass, so the count of one below means one report per wait that
        // ran out.
        nt::verifier::Capture capture;
        client::IoStatus waited;
        if (given) {
            waited = control.Wait(20ms);
        } else {
            nt::io::SetDefaultWaitLimit(20ms);
            waited = control.Wait();
        }
        EXPECT_EQ(waited.status, nt::io::kWaitLimitPassed);
        EXPECT_TRUE(control.InFlight()) << "the request goes on";
        ASSERT_EQ(capture.Count(), 1u);
        const std::string detail = capture.Violations()[0].detail;
        EXPECT_EQ(capture.Violations()[0].rule, "io.request-never-completed");
        EXPECT_NE(detail.find("2 IRP(s) pending"), std::string::npos) << detail;
        EXPECT_NE(detail.find("IRP_MJ_READ IRP #"), std::string::npos) << detail;
        // The newline straight after the handle shows that the read's line has no marker; only the
        // control request was waited for.
        EXPECT_NE(detail.find("on handle " + HandleText(first.Value()) + "\n"), std::string::npos) << detail;
        EXPECT_NE(detail.find("IRP_MJ_DEVICE_CONTROL IRP #"), std::string::npos) << detail;
        EXPECT_NE(detail.find("on handle " + HandleText(second.Value()) + "  <- the one waited for"),
                  std::string::npos)
            << detail;
    }
    // Put back before the last waits, which would otherwise have just 20 ms.
    nt::io::SetDefaultWaitLimit(defaultLimit_);
    // Running out of time did not cancel anything: the same IRPs are completed now, and the same
    // Overlapped objects then report success.
    CompleteIrp(readIrp, STATUS_SUCCESS);
    CompleteIrp(controlIrp, STATUS_SUCCESS);
    EXPECT_EQ(read.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(control.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(client::CloseHandle(first.Value()), STATUS_SUCCESS);
    EXPECT_EQ(client::CloseHandle(second.Value()), STATUS_SUCCESS);
}

TEST_F(WaitLimit, ASynchronousCallReportsARequestThatNeverCompletes) {
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    client::IoStatus returned;
    {
        // Declared before the thread, so the capture is still there for the thread's report and,
        // should the test leave early, goes only after the thread was joined.
        nt::verifier::Capture capture;
        // The call reports once its limit has passed, then still waits for its request to end:
        // its buffers are in use until then.
        ClientThread caller([&] { returned = client::DeviceIoControl(handle.Value(), kControlCode, nullptr, 0,
                                                                     nullptr, 0, 20ms); });
        PIRP parked = parked_.Take();
        while (capture.Count() == 0) std::this_thread::yield();  // the report is the event waited for
        EXPECT_TRUE(capture.Saw("io.request-never-completed"));
        // The caller is still inside its call and returns only when this request ends, so Join has
        // to come after it.
        CompleteIrp(parked, STATUS_SUCCESS);
        caller.Join();
    }
    // The passed limit decides the result, even though the IRP itself ended with STATUS_SUCCESS.
    EXPECT_EQ(returned.status, nt::io::kWaitLimitPassed);
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vesk::iotest
