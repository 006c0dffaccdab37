// Processors: queued work runs at DISPATCH_LEVEL in order, Drain waits for everything including
// work queued by running work, and a routine that breaks the rules is reported.
#include "nt/core/processors.hpp"

#include "nt/core/irql.hpp"
#include "nt/core/machine.hpp"
#include "support.hpp"

#include <ntddk.h>

namespace {

using vesk::nt::Dpc;
using vesk::nt::Machine;
using vesk::nt::verifier::Capture;
using vesk::nt::testing::Rules;
namespace processors = vesk::nt::processors;

// Queues Dpc objects on the machine's processors and checks where, at which IRQL and in what order
// their routines run. Tests derive from Dpc to carry inputs and results, and the routine casts the
// Dpc it is given back to that type. Results are plain fields, so they are read only after Drain
// or RunAndWait. The queued objects live in the test's own scope and must stay there until that
// call returns.
struct Recorded : Dpc {
    int index = 0;
    KIRQL irql = PASSIVE_LEVEL;
    int processor = -1;
    std::vector<int>* order = nullptr;  // written by one processor only
};

// Needs no lock: each order vector is given to one processor, which runs its work one item at a
// time.
void Record(Dpc& self) {
    auto& r = static_cast<Recorded&>(self);
    r.irql = KeGetCurrentIrql();
    r.processor = vesk::nt::CurrentProcessor();
    r.order->push_back(r.index);
}

TEST(Processors, RunQueuedWorkAtDispatchLevelInOrder) {
    Machine machine({.processors = 3});
    EXPECT_EQ(processors::Count(), 3u);
    std::vector<int> order[3];
    // Sized once and never grown, because the queue is given references to the elements.
    std::vector<Recorded> work(90);
    for (int i = 0; i < 90; ++i) {
        work[i].routine = &Record;
        work[i].index = i;
        work[i].order = &order[i % 3];
        // For i = 4 the argument is 4, which modulo 3 is processor 1, the one that owns order[1].
        processors::Queue(static_cast<unsigned>(i % 3) + 3, work[i]);  // cpu modulo Count()
    }
    processors::Drain();
    for (int cpu = 0; cpu < 3; ++cpu) {
        SCOPED_TRACE(cpu);
        ASSERT_EQ(order[cpu].size(), 30u);
        for (std::size_t k = 0; k < order[cpu].size(); ++k) {
            // Processor 1 gets 1, 4, 7 and so on, so its entry k = 2 is 2 * 3 + 1 = 7.
            EXPECT_EQ(order[cpu][k], static_cast<int>(k) * 3 + cpu);
        }
    }
    for (const Recorded& r : work) {
        EXPECT_EQ(r.irql, DISPATCH_LEVEL);
        EXPECT_EQ(r.processor, r.index % 3);
    }
}

// Each link queues the next on the other processor, so that work is always queued by work.
struct Chain : Dpc {
    std::atomic<int>* ran = nullptr;
    int left = 0;
    static void Step(Dpc& self) {
        auto& chain = static_cast<Chain&>(self);
        ++*chain.ran;
        if (--chain.left > 0) {
            // Must be the last use of chain, since the other processor may start it at once. From
            // processor 1 the argument is 2, which wraps to 0.
            processors::Queue(static_cast<unsigned>(vesk::nt::CurrentProcessor()) + 1, chain);
        }
    }
};

TEST(Processors, DrainWaitsForWorkQueuedByRunningWork) {
    Machine machine({.processors = 2});
    std::atomic<int> ran{0};
    Chain chains[4];
    for (Chain& chain : chains) {
        chain.routine = &Chain::Step;
        chain.ran = &ran;
        chain.left = 200;
        processors::Queue(0, chain);
    }
    processors::Drain();
    // 4 chains of 200 steps. A Drain that returned while a step was still about to queue its
    // successor would give less.
    EXPECT_EQ(ran.load(), 800);
}

TEST(Processors, RunAndWaitReturnsAfterTheRoutineHasRun) {
    Machine machine({.processors = 2});
    struct Probe : Dpc {
        int processor = -1;
        bool ran = false;
    } probe;
    probe.routine = [](Dpc& self) {
        auto& p = static_cast<Probe&>(self);
        p.processor = vesk::nt::CurrentProcessor();
        p.ran = true;
    };
    processors::RunAndWait(1, probe);
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(probe.processor, 1);
}

TEST(Processors, RoutineThatChangesIrqlOrKeepsALockIsReportedAndTheProcessorGoesOn) {
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    Machine machine({.processors = 1});
    Capture capture;
    Dpc lowers, keepsLock;
    lowers.routine = [](Dpc&) { KeLowerIrql(PASSIVE_LEVEL); };
    keepsLock.routine = [](Dpc&) { KeAcquireSpinLockAtDpcLevel(&lock); };
    // RunAndWait finishes one routine before the next is queued, which fixes the order of the two
    // reports.
    processors::RunAndWait(0, lowers);
    processors::RunAndWait(0, keepsLock);
    EXPECT_EQ(Rules(capture), (std::vector<std::string>{"irql.changed-across-call", "lock.held-on-return"}));

    // The processor is back at DISPATCH_LEVEL and the lock was let go.
    struct Probe : Dpc {
        KIRQL irql = PASSIVE_LEVEL;
    } probe;
    probe.routine = [](Dpc& self) { static_cast<Probe&>(self).irql = KeGetCurrentIrql(); };
    processors::RunAndWait(0, probe);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    KIRQL old;
    // Would spin forever if the lock kept by the earlier routine had not been let go.
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(capture.Count(), 2u);
}

}  // namespace
