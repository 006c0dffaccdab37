// One simulated machine: its processors, version and the state of every stand-in part. Exactly one
// machine exists at a time; its destructor stops the processors and runs the teardown checks.
#pragma once

#include <ntddk.h>

#include <memory>

namespace vesk::nt {

struct MachineOptions {
    unsigned processors = 2;     // processor threads running DISPATCH_LEVEL work; 1 to 64
    ULONG majorVersion = 5;      // what PsGetVersion reports
    ULONG minorVersion = 1;
    ULONG buildNumber = 2600;
};

class Machine {
public:
    explicit Machine(const MachineOptions& options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineOptions& Options() const noexcept { return options_; }
    static Machine* Current() noexcept;

    // Runs the teardown checks now (also run by the destructor).
    void CheckTeardown();

private:
    MachineOptions options_;
    bool checked_ = false;
};

}  // namespace vesk::nt
