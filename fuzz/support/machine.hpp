// One machine kept across a fuzzer's inputs: built on the first input (processors, the driver
// loaded, the "NIC Binding" value), it serves every later one. Each input starts on a fresh
// scripted adapter "vesk0" (the previous one removed and a new one registered, so that no plan,
// pended operation or record of an earlier input reaches it) with no fault armed, and must leave
// the machine as it found it: ExpectNothingLeft checks that against the baseline taken once,
// after loading. The machine is torn down, with every teardown check, when the process exits.
#pragma once

#include "adapters/scripted/scripted_adapter.hpp"
#include "support/leaks.hpp"
#include "testbench/bench.hpp"

namespace vesk::fuzz {

class KeptMachine {
public:
    // The machine of this process; `processors` is used when it is first built.
    static KeptMachine& Get(unsigned processors);

    testbench::Bench& Bench() noexcept { return *bench_; }
    const Baseline& TakenBaseline() const noexcept { return baseline_; }
    // A fresh adapter for the next input; the previous input's bindings must all be closed.
    adapters::ScriptedAdapter& FreshAdapter();

    ~KeptMachine();

private:
    explicit KeptMachine(unsigned processors);
    std::unique_ptr<testbench::Bench> bench_;
    Baseline baseline_;
};

}  // namespace vesk::fuzz
