// Processor threads. Each keeps an intrusive FIFO of Dpc (queueing never allocates) under its own
// mutex and runs each routine at DISPATCH_LEVEL inside a DriverCallScope, so a routine that
// returns at another IRQL or holding a spin lock is reported. One machine-wide count of work
// queued or running lets Drain wait for everything, including work queued by running work.
#include "nt/core/processors.hpp"

#include "nt/core/driver_call.hpp"
#include "nt/core/format.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/processor_threads.hpp"
#include "nt/core/spin_lock.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace vesk::nt::processors {
namespace {

struct Processor {
    std::mutex mutex;
    std::condition_variable wake;
    Dpc* head = nullptr;  // guarded by mutex
    Dpc* tail = nullptr;
    bool stopping = false;
    std::thread thread;
};

struct Machine {
    std::vector<std::unique_ptr<Processor>> processors;
    std::atomic<unsigned> count{0};
    // Work queued or running on any processor.
    std::atomic<std::size_t> outstanding{0};
    std::mutex drainMutex;
    std::condition_variable drained;
    // Processors that have reached their loop's first wait; guarded by startMutex. Start returns
    // once every processor is there, idle, as a machine's processors are before anything runs.
    unsigned parked = 0;
    std::mutex startMutex;
    std::condition_variable started;
};

Machine machine;

void Finished() noexcept {
    if (machine.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking the mutex orders this wake after a drainer's check of the count.
        std::lock_guard guard(machine.drainMutex);
        sched::Wake(machine.drained);
    }
}

// What AfterRoutine put off until the outermost routine running on this thread returns.
struct AfterList {
    struct Entry {
        void (*then)(void*);
        void* context;
    };
    static constexpr std::size_t kMost = 8;
    Entry entries[kMost];
    std::size_t count = 0;
    unsigned depth = 0;  // routines running on this thread, one inside another
};
thread_local AfterList after;

void RunAfterRoutine() noexcept {
    // No routine runs on this thread meanwhile: what an entry asks of AfterRoutine happens at once.
    for (std::size_t i = 0; i < after.count; ++i) {
        after.entries[i].then(after.entries[i].context);
    }
    after.count = 0;
}

void Run(Dpc& dpc) noexcept {
    ++after.depth;
    {
        DriverCallScope scope("DPC routine");
        dpc.routine(dpc);  // from here `dpc` may be freed
    }
    if (--after.depth == 0) {
        RunAfterRoutine();
    }
    // After a reported violation (only a capture lets the run get here) put the processor back
    // into a state in which it can run the next routine.
    if (CurrentIrql() != DISPATCH_LEVEL) {
        SetCurrentIrql(DISPATCH_LEVEL);
    }
    spin::AbandonHeld();
}

void Loop(Processor& self, int number) {
    SetCurrentProcessor(number);
    SetCurrentIrql(DISPATCH_LEVEL);
    std::unique_lock lock(self.mutex);
    {
        std::lock_guard guard(machine.startMutex);
        ++machine.parked;
        sched::Wake(machine.started);
    }
    for (;;) {
        sched::Wait(lock, self.wake, [&self] { return self.head != nullptr || self.stopping; });
        if (self.head == nullptr) {
            return;  // stopping, and nothing left
        }
        Dpc* dpc = self.head;
        self.head = dpc->next;
        if (self.head == nullptr) {
            self.tail = nullptr;
        }
        dpc->next = nullptr;
        lock.unlock();
        Run(*dpc);
        Finished();
        lock.lock();
    }
}

bool Running(const char* call) {
    if (machine.count.load(std::memory_order_acquire) == 0) {
        verifier::Report("processors.not-running", Format("%s: no machine is running", call));
        return false;
    }
    return true;
}

}  // namespace

unsigned Count() noexcept { return machine.count.load(std::memory_order_acquire); }

bool AfterRoutine(void (*then)(void* context), void* context) noexcept {
    if (after.depth == 0) {
        return false;
    }
    for (std::size_t i = 0; i < after.count; ++i) {
        if (after.entries[i].then == then && after.entries[i].context == context) {
            return true;
        }
    }
    if (after.count == AfterList::kMost) {
        return false;
    }
    after.entries[after.count++] = {then, context};
    return true;
}

void Queue(unsigned cpu, Dpc& dpc) noexcept {
    if (!Running("processors::Queue")) {
        return;
    }
    if (dpc.routine == nullptr) {
        verifier::Report("processors.no-routine", Format("processors::Queue: work item %p has no routine",
                                                         static_cast<void*>(&dpc)));
        return;
    }
    Processor& target = *machine.processors[cpu % machine.processors.size()];
    machine.outstanding.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard guard(target.mutex);
    dpc.next = nullptr;
    // The processor sleeps only on an empty queue: work queued behind other work needs no wake.
    const bool wasEmpty = target.head == nullptr;
    if (target.tail == nullptr) {
        target.head = &dpc;
    } else {
        target.tail->next = &dpc;
    }
    target.tail = &dpc;
    if (wasEmpty) sched::Wake(target.wake);
}

void RunAndWait(unsigned cpu, Dpc& dpc) noexcept {
    if (CurrentProcessor() >= 0) {
        verifier::Report("processors.wait-on-processor",
                         "processors::RunAndWait called on a processor thread, which cannot wait");
        return;
    }
    RequireIrqlAtMost(PASSIVE_LEVEL, "processors::RunAndWait");
    if (dpc.routine == nullptr) {
        verifier::Report("processors.no-routine", Format("processors::RunAndWait: work item %p has no routine",
                                                         static_cast<void*>(&dpc)));
        return;
    }

    // The waiter's own block, as a dispatcher wait block: the processor touches it only under
    // `mutex`, so the block may go as soon as the waiter sees `done`.
    struct Waiting : Dpc {
        Dpc* work = nullptr;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } waiting;
    waiting.work = &dpc;
    waiting.routine = [](Dpc& self) {
        auto& w = static_cast<Waiting&>(self);
        Run(*w.work);  // checked here, so that the waiter sees what the routine broke
        std::lock_guard guard(w.mutex);
        w.done = true;
        sched::Wake(w.cv);
    };
    if (!Running("processors::RunAndWait")) {
        return;
    }
    Queue(cpu, waiting);
    std::unique_lock lock(waiting.mutex);
    sched::Wait(lock, waiting.cv, [&waiting] { return waiting.done; });
}

void Drain() noexcept {
    if (CurrentProcessor() >= 0) {
        verifier::Report("processors.wait-on-processor",
                         "processors::Drain called on a processor thread, which cannot wait");
        return;
    }
    RequireIrqlAtMost(PASSIVE_LEVEL, "processors::Drain");
    std::unique_lock lock(machine.drainMutex);
    sched::Wait(lock, machine.drained,
                [] { return machine.outstanding.load(std::memory_order_acquire) == 0; });
}

void Start(unsigned count) {
    machine.processors.clear();
    for (unsigned i = 0; i < count; ++i) {
        machine.processors.push_back(std::make_unique<Processor>());
    }
    {
        std::lock_guard guard(machine.startMutex);
        machine.parked = 0;
    }
    for (unsigned i = 0; i < count; ++i) {
        Processor& processor = *machine.processors[i];
        processor.thread = sched::Spawn(Format("cpu%u", i), [&processor, i] { Loop(processor, static_cast<int>(i)); });
    }
    std::unique_lock lock(machine.startMutex);
    sched::Wait(lock, machine.started, [count] { return machine.parked == count; });
    machine.count.store(count, std::memory_order_release);
}

void Stop() noexcept {
    machine.count.store(0, std::memory_order_release);
    for (auto& processor : machine.processors) {
        std::lock_guard guard(processor->mutex);
        processor->stopping = true;
        sched::Wake(processor->wake);
    }
    for (auto& processor : machine.processors) {
        if (processor->thread.joinable()) {
            sched::Join(processor->thread);
        }
    }
    machine.processors.clear();
    machine.outstanding.store(0, std::memory_order_relaxed);
}

}  // namespace vesk::nt::processors
