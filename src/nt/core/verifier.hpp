// The verifier: every broken platform rule is reported here. A report stops the run with what
// happened and where, unless a capture is active, in which case it is recorded and the caller
// carries on (tests use that to see a check fire on a faulty routine).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::nt::verifier {

struct Violation {
    std::string rule;    // stable identifier, e.g. "irp.double-completion"
    std::string detail;  // what happened, with the objects involved
};

namespace detail {
inline std::atomic<bool> checksOn{true};
}  // namespace detail

// Whether the per-call checks run: lock tracking and the lock rules, the IRQL limit of each
// platform call, the rules of a driver call's return (IRQL, locks held, a dispatch routine's
// status) and the IRP's untouched-after-completion check, the garbage fill and poisoning of
// packet reserved areas. On unless a machine is started with them off
// (MachineOptions::verifierChecks), which only a benchmark does, to show what checking costs; the
// checks that keep the stand-in sound (IRP, MDL and packet states) and the teardown checks always
// run. One relaxed load, so a check costs one predictable branch when on.
inline bool ChecksOn() noexcept { return detail::checksOn.load(std::memory_order_relaxed); }

// Turns the per-call checks on or off; the machine does it when it starts and stops, while no
// driver call is running, so that a check and its counterpart (a snapshot taken at completion
// and compared at the free, a lock noted at acquire and at release) always agree.
void SetChecks(bool on) noexcept;

// Reports that `rule` was broken. Aborts the process after printing unless a Capture is active.
void Report(std::string_view rule, std::string detail);

// While set, a report that stops the run also prints what `note` returns, right after the report
// (a seed sweep prints the seed and the command that replays the run). An empty function removes it.
void SetStopNote(std::function<std::string()> note);

// While alive, reports are recorded instead of stopping the run. Captures do not nest.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] std::vector<Violation> Violations() const;
    [[nodiscard]] bool Saw(std::string_view rule) const;
    [[nodiscard]] size_t Count() const;
};

}  // namespace vesk::nt::verifier
