// The core under the seeded scheduler: the same locks, events and processors, one thread at a
// time, switched at every point, over a sweep of seeds.
#include "nt/sched/seeded_scheduler.hpp"

#include "nt/core/machine.hpp"
#include "nt/core/processors.hpp"
#include "support.hpp"

#include <ntddk.h>

namespace {

namespace sched = vesk::nt::sched;
namespace processors = vesk::nt::processors;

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
                sched::Join(thread);
            }
            processors::Drain();
            EXPECT_EQ(shared.counter, kThreads + kDpcs);
        }
        EXPECT_EQ(capture.Count(), 0u);
        EXPECT_GT(run.Scheduler().Steps(), 0u);
    }
}

}  // namespace
