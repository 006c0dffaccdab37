#include "nt/io/close_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "nt/core/teardown.hpp"
#include "nt/io/file_object.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {
namespace {

std::mutex g_lock;
std::condition_variable g_work;  // the queue grew or the worker should stop; the worker waits here
std::condition_variable g_idle;  // nothing is queued or being sent any more; drainers wait here
FileRecord* g_head = nullptr;    // guarded by g_lock
FileRecord* g_tail = nullptr;    // guarded by g_lock
unsigned g_unfinished = 0;       // queued or being sent; guarded by g_lock
bool g_stopping = false;         // guarded by g_lock
bool g_running = false;          // guarded by g_lock
bool g_parked = false;           // the worker has reached its first wait; guarded by g_lock
std::condition_variable g_started;
std::thread g_worker;

void Run() {
    std::unique_lock hold(g_lock);
    g_parked = true;
    sched::Wake(g_started);
    for (;;) {
        sched::Wait(hold, g_work, [] { return g_head != nullptr || g_stopping; });
        if (g_head == nullptr) return;
        FileRecord& file = *g_head;
        g_head = file.nextClose;
        if (g_head == nullptr) g_tail = nullptr;
        hold.unlock();
        SendCloseAndFree(file);
        hold.lock();
        if (--g_unfinished == 0) sched::Wake(g_idle);
    }
}

void Start() {
    {
        std::lock_guard hold(g_lock);
        g_stopping = false;
        g_running = true;
        g_parked = false;
    }
    g_worker = sched::Spawn("io-close-worker", Run);
    // Returns with the worker idle at its wait, as the machine's own threads are before
    // anything runs.
    std::unique_lock hold(g_lock);
    sched::Wait(hold, g_started, [] { return g_parked; });
}

void Stop() {
    {
        std::lock_guard hold(g_lock);
        if (!g_running) return;
        g_stopping = true;
        sched::Wake(g_work);
    }
    sched::Join(g_worker);
    std::lock_guard hold(g_lock);
    g_running = false;
    g_head = g_tail = nullptr;
    g_unfinished = 0;
}

const bool g_registered = teardown::Register({
    .name = "close-worker",
    .start = Start,
    .check = WaitForCloses,
    .stop = Stop,
    .phase = teardown::kCheckPhaseQuiesce,
});

}  // namespace

void QueueClose(FileRecord& file) noexcept {
    std::lock_guard hold(g_lock);
    file.nextClose = nullptr;
    if (g_tail != nullptr) {
        g_tail->nextClose = &file;
    } else {
        g_head = &file;
    }
    g_tail = &file;
    ++g_unfinished;
    sched::Wake(g_work);
}

void WaitForCloses() {
    std::unique_lock hold(g_lock);
    if (!g_running) return;
    sched::Wait(hold, g_idle, [] { return g_unfinished == 0; });
    sched::Wake(g_idle);  // passes the wake on to any other thread waiting here
}

}  // namespace vesk::nt::io
