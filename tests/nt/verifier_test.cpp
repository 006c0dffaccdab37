// The verifier: a report stops the run with the rule, the detail and where, unless a capture
// records it.
#include "nt/core/verifier.hpp"

#include "support.hpp"

#include <stdexcept>

namespace {

namespace verifier = vesk::nt::verifier;

TEST(VerifierDeathTest, ReportStopsTheRunWithRuleDetailAndPlace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(verifier::Report("irp.double-completion", "IRP 0x1234 completed twice"),
                 "vesk verifier: irp.double-completion: IRP 0x1234 completed twice\nwhere:");
}

TEST(Verifier, CaptureRecordsReportsFromEveryThreadAndDoesNotNest) {
    verifier::Capture capture;
    verifier::Report("rule.one", "first");
    std::thread other = vesk::nt::sched::Spawn("reporter", [] { verifier::Report("rule.two", "second"); });
    vesk::nt::sched::Join(other);
    EXPECT_EQ(capture.Count(), 2u);
    EXPECT_TRUE(capture.Saw("rule.two"));
    EXPECT_FALSE(capture.Saw("rule.three"));
    EXPECT_EQ(capture.Violations()[0].detail, "first");
    EXPECT_THROW(verifier::Capture nested, std::logic_error);
}

}  // namespace
