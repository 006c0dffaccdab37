#include "nt/sched/replay_line.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// The sanitizer runtimes' interface, weak so that builds without a sanitizer link too.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace vesk::nt::sched {
namespace {

std::atomic<const ReplayLine*> armed{nullptr};
std::atomic<unsigned> reports{0};

void WriteAll(const char* text, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void WriteArmed() noexcept {
    if (const ReplayLine* line = armed.load(std::memory_order_acquire)) line->Write();
}

// Without a sanitizer nothing reports a deadly signal: this handler writes the line, then the
// signal, delivered again with its default action, ends the process as it would have.
void OnDeadlySignal(int signal) {
    WriteArmed();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void CatchDeadlySignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_handler = &OnDeadlySignal;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int deadly : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(deadly, &action, nullptr);
    });
}

}  // namespace

unsigned SanitizerReports() noexcept { return reports.load(std::memory_order_acquire); }

ReplayLine::ReplayLine(const SeededScheduler& scheduler, std::string head, std::string tail)
    : scheduler_(scheduler), head_(std::move(head)), tail_(std::move(tail)), replaced_(armed.exchange(this)) {
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(&WriteArmed);
    } else {
        CatchDeadlySignals();
    }
}

ReplayLine::~ReplayLine() {
    const ReplayLine* self = this;
    armed.compare_exchange_strong(self, replaced_);
}

void ReplayLine::Write() const noexcept {
    char digits[24];
    char* at = digits + sizeof digits;
    std::uint64_t step = scheduler_.Steps();
    do {
        *--at = static_cast<char>('0' + step % 10);
        step /= 10;
    } while (step != 0);
    WriteAll(head_.data(), head_.size());
    WriteAll(at, static_cast<std::size_t>(digits + sizeof digits - at));
    WriteAll(tail_.data(), tail_.size());
    WriteAll("\n", 1);
}

}  // namespace vesk::nt::sched

#if defined(__SANITIZE_THREAD__)
// Called by ThreadSanitizer after it has printed a report (the runtime's own definition is weak).
// Counts the report, then writes the armed line after it.
extern "C" void __tsan_on_report(const void*) {
    vesk::nt::sched::reports.fetch_add(1, std::memory_order_acq_rel);
    vesk::nt::sched::WriteArmed();
}
#endif
