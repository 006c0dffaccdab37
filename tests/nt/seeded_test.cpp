// The core under the seeded scheduler: the same locks, events and processors, one thread at a
// time, switched at every point, over a sweep of seeds.
#include "nt/sched/seeded_scheduler.hpp"

#include "nt/core/machine.hpp"
#include "nt/core/processors.hpp"
#include "support.hpp"

#include <ntddk.h>

#include <set>
#include <vector>

namespace {

namespace sched = vesk::nt::sched;
namespace processors = vesk::nt::processors;

// Runs locks, events and processors under a scheduler that decides each thread switch, first for
// 30 seeds and then through a systematic search of schedules. Each SeededRun is made before its
// Machine and outlives it, and threads go through sched::Spawn and sched::Join so that the
// scheduler controls them. In the seeded test, threads and queued work share one Shared object on
// the stack, so all of them must have ended before it goes.
struct Shared {
    KSPIN_LOCK lock;
    long counter = 0;  // under lock
    LONG finished = 0;
    KEVENT allDone;
};

struct Work : vesk::nt::Dpc {
    Shared* shared = nullptr;
};

void AddUnderLock(Shared& shared) {
    KIRQL old;
    KeAcquireSpinLock(&shared.lock, &old);
    // Read and write are kept apart on purpose: if two callers were inside together and both read
    // 3, both would write 4 and one addition would be lost.
    long seen = shared.counter;
    InterlockedIncrement(&shared.finished);  // a switch point inside the critical section
    shared.counter = seen + 1;
    KeReleaseSpinLock(&shared.lock, old);
}

TEST(Seeded, LocksEventsAndProcessorsWorkOverManySeeds) {
    constexpr int kThreads = 3;
    constexpr int kDpcs = 4;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        vesk::nt::verifier::Capture capture;
        sched::SeededRun run({.seed = seed});
        {
            vesk::nt::Machine machine({.processors = 2});
            Shared shared;
            KeInitializeSpinLock(&shared.lock);
            KeInitializeEvent(&shared.allDone, NotificationEvent, FALSE);

            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.push_back(sched::Spawn("client", [&shared] {
                    AddUnderLock(shared);
                    // Each of the 7 participants adds 2, one inside its section and one here. The
                    // increment returns the new value, so exactly one of them sees 14 and sets the
                    // event, after all sections are done.
                    if (InterlockedIncrement(&shared.finished) == 2 * (kThreads + kDpcs)) {
                        KeSetEvent(&shared.allDone, IO_NO_INCREMENT, FALSE);
                    }
                }));
            }
            Work work[kDpcs];
            for (int i = 0; i < kDpcs; ++i) {
                work[i].shared = &shared;
                work[i].routine = [](vesk::nt::Dpc& self) {
                    Shared& s = *static_cast<Work&>(self).shared;
                    AddUnderLock(s);
                    if (InterlockedIncrement(&s.finished) == 2 * (kThreads + kDpcs)) {
                        KeSetEvent(&s.allDone, IO_NO_INCREMENT, FALSE);
                    }
                };
                processors::Queue(static_cast<unsigned>(i), work[i]);
            }
            EXPECT_EQ(KeWaitForSingleObject(&shared.allDone, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
            for (std::thread& thread : threads) {
                // The event tells that the count is complete, not that its setter has left
                // KeSetEvent. Joining and draining keep shared and work alive until nobody uses
                // them.
                sched::Join(thread);
            }
            processors::Drain();
            EXPECT_EQ(shared.counter, kThreads + kDpcs);
        }
        // Checked after the machine has ended, so reports from its teardown count too.
        EXPECT_EQ(capture.Count(), 0u);
        EXPECT_GT(run.Scheduler().Steps(), 0u);
    }
}

}  // namespace

// Two threads take one spin lock twice each, with a switch point inside: a systematic search that
// leaves out a spinner until the lock is free reaches every order of the sections the plain
// search reaches, never two sections at once, in fewer schedules.
TEST(Seeded, ASystematicSearchLeavesOutASpinnerUntilItsLockIsFree) {
    // Index 0 holds the plain search, index 1 the one that leaves out idle spinners.
    std::set<std::vector<int>> orders[2];
    sched::ExplorationStats stats[2];
    for (int leaveOut = 0; leaveOut < 2; ++leaveOut) {
        sched::ExplorationOptions options;
        options.preemptionBound = 2;
        // Off in both searches, so that leaving out spinners is the only difference between them.
        options.reduce = false;
        options.leaveOutIdleSpinners = leaveOut == 1;
        sched::Exploration exploration(options);
        // Each pass replays the whole scenario from a fresh machine under one schedule. EndRun
        // takes the step count after the run is gone, and Advance then moves to the next schedule
        // or ends the search.
        do {
            exploration.BeginRun();
            std::vector<int> order;
            std::uint64_t steps = 0;
            {
                vesk::nt::verifier::Capture capture;
                sched::SeededRun run({.strategy = sched::Strategy::Systematic, .exploration = &exploration});
                {
                    vesk::nt::Machine machine({.processors = 1});
                    KSPIN_LOCK lock;
                    KeInitializeSpinLock(&lock);
                    LONG inside = 0;
                    const auto sections = [&](int who) {
                        for (int i = 0; i < 2; ++i) {
                            KIRQL old;
                            KeAcquireSpinLock(&lock, &old);
                            // A plain vector is enough, as it is changed only under the lock.
                            order.push_back(who);
                            // A result of 2 would mean both threads are in the section; the call
                            // also gives the scheduler a place to switch.
                            EXPECT_EQ(InterlockedIncrement(&inside), 1);
                            InterlockedDecrement(&inside);
                            KeReleaseSpinLock(&lock, old);
                        }
                    };
                    std::thread first = sched::Spawn("first", [&] { sections(1); });
                    std::thread second = sched::Spawn("second", [&] { sections(2); });
                    sched::Join(first);
                    sched::Join(second);
                }
                EXPECT_EQ(capture.Count(), 0u);
                steps = run.Scheduler().Steps();
            }
            exploration.EndRun(steps);
            orders[leaveOut].insert(order);
        } while (exploration.Advance());
        stats[leaveOut] = exploration.Stats();
        EXPECT_TRUE(stats[leaveOut].complete);
    }
    EXPECT_EQ(orders[1], orders[0]);
    // Two sections per thread allow six orders, such as 1122, 1212 and 2211. More than two shows
    // that the search really interleaved the threads.
    EXPECT_GT(orders[0].size(), 2u);
    EXPECT_LT(stats[1].schedules, stats[0].schedules);
    EXPECT_GT(stats[1].idleSpins, 0u);
    EXPECT_EQ(stats[0].idleSpins, 0u);
}
