// The verifier: a report stops the run with the rule, the detail and where, unless a capture
// records it; its per-call checks are on unless a machine turns them off.
#include "nt/core/verifier.hpp"

#include "nt/core/machine.hpp"
#include "support.hpp"

#include <ntddk.h>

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

KSPIN_LOCK lockA;
KSPIN_LOCK lockB;

// The switch really switches: each planted misuse is reported on a machine with the checks on
// (the default) and goes unreported on one with them off; the next machine has them on again.
TEST(Verifier, PerCallChecksRunUnlessTheMachineTurnsThemOff) {
    const struct {
        const char* name;
        void (*misuse)();
        const char* rule;
    } rows[] = {
        {"release of a lock never taken", [] { KeReleaseSpinLock(&lockA, PASSIVE_LEVEL); }, "lock.release-not-held"},
        {"two of a handle's locks at once",
         [] {
             KIRQL first, second;
             KeAcquireSpinLock(&lockA, &first);
             KeAcquireSpinLock(&lockB, &second);
             KeReleaseSpinLock(&lockB, second);
             KeReleaseSpinLock(&lockA, first);
         },
         "lock.two-driver-locks"},
        {"a spin lock taken above DISPATCH_LEVEL",
         [] {
             KIRQL old, ignored;
             KeRaiseIrql(HIGH_LEVEL, &old);
             KeAcquireSpinLock(&lockA, &ignored);
             KeReleaseSpinLock(&lockA, HIGH_LEVEL);
             KeLowerIrql(old);
         },
         "lock.acquire-above-dispatch"},
    };
    for (const auto& row : rows) {
        for (const bool checks : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (checks ? ", checks on" : ", checks off"));
            vesk::nt::Machine machine({.verifierChecks = checks});
            EXPECT_EQ(verifier::ChecksOn(), checks);
            KeInitializeSpinLock(&lockA);
            KeInitializeSpinLock(&lockB);
            verifier::Capture capture;
            row.misuse();
            vesk::nt::testing::ResetThread();
            const std::vector<std::string> expected = checks ? std::vector<std::string>{row.rule}
                                                             : std::vector<std::string>{};
            EXPECT_EQ(vesk::nt::testing::Rules(capture), expected);
        }
        EXPECT_TRUE(verifier::ChecksOn());
    }
}

}  // namespace
