// Violations stop the run with the rule, the detail and a short backtrace, unless a test has a
// Capture open, in which case they are recorded for it.
#include "nt/core/verifier.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace vesk::nt::verifier {
namespace {

// The one state shared by Report, SetStopNote and Capture, guarded by mutex. A Capture object
// holds no data of its own.
struct Recorder {
    std::mutex mutex;
    bool active = false;
    std::vector<Violation> violations;
    std::function<std::string()> stopNote;
};

Recorder& TheRecorder() {
    static Recorder recorder;
    return recorder;
}

[[noreturn]] void Stop(std::string_view rule, const std::string& detail,
                       const std::function<std::string()>& note) {
    std::fprintf(stderr, "vesk verifier: %.*s: %s\n", static_cast<int>(rule.size()), rule.data(),
                 detail.c_str());
    if (note) {
        // The note runs after the rule and detail are printed, so a note that fails in turn does
        // not hide the report.
        std::fprintf(stderr, "%s\n", note().c_str());
    }
    void* frames[24];
    int count = backtrace(frames, 24);
    std::fprintf(stderr, "where:\n");
    // backtrace_symbols_fd writes straight to the descriptor, past stdio's buffer, so the text
    // before it is flushed first to keep the order.
    std::fflush(stderr);
    // Skip this routine and Report itself.
    if (count > 2) {
        // With all 24 frames filled, this prints the 22 from index 2 on.
        backtrace_symbols_fd(frames + 2, count - 2, STDERR_FILENO);
    }
    std::abort();
}

}  // namespace

void Report(std::string_view rule, std::string detail) {
    Recorder& recorder = TheRecorder();
    std::function<std::string()> note;
    {
        std::lock_guard guard(recorder.mutex);
        if (recorder.active) {
            recorder.violations.push_back({std::string(rule), std::move(detail)});
            return;
        }
        // The note is copied under the mutex but run after it is released: a note that itself
        // reports or sets a note would otherwise block on this non-recursive mutex.
        note = recorder.stopNote;
    }
    Stop(rule, detail, note);
}

void SetChecks(bool on) noexcept { detail::checksOn.store(on, std::memory_order_relaxed); }

void SetStopNote(std::function<std::string()> note) {
    Recorder& recorder = TheRecorder();
    std::lock_guard guard(recorder.mutex);
    recorder.stopNote = std::move(note);
}

Capture::Capture() {
    Recorder& recorder = TheRecorder();
    std::lock_guard guard(recorder.mutex);
    if (recorder.active) {
        // The throw comes before any change, so the open capture keeps its records, and the
        // destructor of the failed one does not run to close it.
        throw std::logic_error("verifier::Capture: a capture is already open");
    }
    recorder.active = true;
    recorder.violations.clear();
}

Capture::~Capture() {
    Recorder& recorder = TheRecorder();
    std::lock_guard guard(recorder.mutex);
    recorder.active = false;
    recorder.violations.clear();
}

std::vector<Violation> Capture::Violations() const {
    Recorder& recorder = TheRecorder();
    std::lock_guard guard(recorder.mutex);
    return recorder.violations;
}

bool Capture::Saw(std::string_view rule) const {
    Recorder& recorder = TheRecorder();
    std::lock_guard guard(recorder.mutex);
    // The whole rule must match: Saw("irp") does not find "irp.double-completion".
    return std::any_of(recorder.violations.begin(), recorder.violations.end(),
                       [rule](const Violation& v) { return v.rule == rule; });
}

size_t Capture::Count() const {
    Recorder& recorder = TheRecorder();
    std::lock_guard guard(recorder.mutex);
    return recorder.violations.size();
}

}  // namespace vesk::nt::verifier
