// The verifier: every broken platform rule is reported here. A report stops the run with what
// happened and where, unless a capture is active, in which case it is recorded and the caller
// carries on (tests use that to see a check fire on a faulty routine).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::nt::verifier {

struct Violation {
    std::string rule;    // stable identifier, e.g. "irp.double-completion"
    std::string detail;  // what happened, with the objects involved
};

// Reports that `rule` was broken. Aborts the process after printing unless a Capture is active.
void Report(std::string_view rule, std::string detail);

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
