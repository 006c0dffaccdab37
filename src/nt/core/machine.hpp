// One simulated machine: its processors, version and the state of every stand-in part. Exactly one
// machine exists at a time; its destructor stops the processors and runs the teardown checks.
#pragma once

#include <ntddk.h>

#include <memory>
#include <string>

namespace vesk::nt {

struct MachineOptions {
    unsigned processors = 2;     // processor threads running DISPATCH_LEVEL work; 1 to 64
    ULONG majorVersion = 5;      // what PsGetVersion reports
    ULONG minorVersion = 1;
    ULONG buildNumber = 2600;
    std::u16string csdVersion;   // the service-pack text PsGetVersion reports; empty for none
    bool checkedBuild = false;   // PsGetVersion's answer: TRUE for a checked (debug) build
    // The verifier's per-call checks (verifier::ChecksOn). Off only to measure what they cost:
    // with them off a broken rule may go unreported. Teardown checks run either way.
    bool verifierChecks = true;
    // Every pool block on pages of its own against a no-access page (special_pool.hpp): an overrun
    // or a use after free faults at once and names the block. For code no sanitizer sees.
    bool specialPool = false;
};

class Machine {
public:
    // Throws std::invalid_argument when the options are out of range and std::logic_error when
    // another machine exists.
    explicit Machine(const MachineOptions& options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineOptions& Options() const noexcept { return options_; }
    static Machine* Current() noexcept;

    // What is wrong with `options`, or an empty text when they are usable.
    static std::string Problem(const MachineOptions& options);

    // Runs the teardown checks now (also run by the destructor).
    void CheckTeardown();

private:
    MachineOptions options_;
    bool checked_ = false;
};

}  // namespace vesk::nt
