// The line that names a seeded run and replays it, kept ready while the run is under way: a
// sanitizer that stops the process (an address-sanitizer report, an undefined-behaviour report,
// a deadly signal) ends it before the run's own checks can print anything, so the sanitizer's
// death callback writes the line instead, with the step the scheduler had reached; in a build
// without a sanitizer, a handler of the deadly signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL) does. A
// ThreadSanitizer report, which lets the process go on, gets the line too, right after the report.
#pragma once

#include <string>

#include "nt/sched/seeded_scheduler.hpp"

namespace vesk::nt::sched {

// Armed from construction to destruction; one at a time (a second replaces the first while it lives).
// What is written: `head`, the scheduler's step count, `tail`, a newline.
class ReplayLine {
public:
    ReplayLine(const SeededScheduler& scheduler, std::string head, std::string tail);
    ~ReplayLine();
    ReplayLine(const ReplayLine&) = delete;
    ReplayLine& operator=(const ReplayLine&) = delete;

    // Writes the line to standard error now, with no allocation (a death callback may run on any thread).
    void Write() const noexcept;

private:
    const SeededScheduler& scheduler_;
    const std::string head_;
    const std::string tail_;
    const ReplayLine* replaced_;
};

// How many reports ThreadSanitizer has made in this process so far (always 0 in other builds).
unsigned SanitizerReports() noexcept;

}  // namespace vesk::nt::sched
