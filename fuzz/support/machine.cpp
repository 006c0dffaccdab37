/*
 * Builds one bench on the first Get and keeps it until exit, clearing faults and replacing the
 * adapter between inputs. The baseline is taken once the bench is built, so it includes what
 * loading the driver allocated.
 */
#include "support/machine.hpp"

#include <memory>

#include "ndis/control.hpp"
#include "nt/core/faults.hpp"
#include "support/check.hpp"

namespace vesk::fuzz {
namespace {

constexpr char16_t kAdapterName[] = u"vesk0";

}  // namespace

KeptMachine& KeptMachine::Get(unsigned processors) {
    // Destroyed at exit, before the stand-in's own globals (built later than they were).
    static std::unique_ptr<KeptMachine> machine(new KeptMachine(processors));
    return *machine;
}

KeptMachine::KeptMachine(unsigned processors) {
    testbench::BenchOptions options;
    options.machine.processors = processors;
    bench_ = std::make_unique<testbench::Bench>(options);
    baseline_ = TakeBaseline();
}

KeptMachine::~KeptMachine() { bench_.reset(); }

adapters::ScriptedAdapter& KeptMachine::FreshAdapter() {
    // Cleared first, so that a fault left armed cannot strike the removal or registration below.
    nt::faults::Clear();
    VESK_FUZZ_CHECK(ndis::OpenBindings() == 0, "an input starts with %zu bindings open", ndis::OpenBindings());
    // The name is reused, so the old adapter goes before the new one registers.
    bench_->RemoveAdapter(kAdapterName);
    return bench_->AddAdapter(kAdapterName);
}

}  // namespace vesk::fuzz
