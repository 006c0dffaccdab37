// The machine: starts every registered part, then the processors; at the end drains the
// processors, runs the teardown checks, stops the processors and then the parts.
#include "nt/core/machine.hpp"

#include "nt/core/format.hpp"
#include "nt/core/processor_threads.hpp"
#include "nt/core/processors.hpp"
#include "nt/core/special_pool.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vesk::nt {
namespace {

// Claims the one machine slot, then starts the parts before the processors, so that the parts are
// up before queued work can run. The destructor goes the other way: it drains the work, runs the
// teardown checks unless they already ran, and stops the processors before the parts. The slot is
// given up last, so a new machine cannot start while the old one is still stopping.
std::atomic<Machine*> current{nullptr};

// VESK_SPECIAL_POOL=1 puts every machine's pool in special pool, whatever its options say.
bool SpecialPoolWanted(const MachineOptions& options) {
    const char* forced = std::getenv("VESK_SPECIAL_POOL");
    return options.specialPool || (forced != nullptr && std::strcmp(forced, "1") == 0);
}

}  // namespace

std::string Machine::Problem(const MachineOptions& options) {
    if (options.processors < 1 || options.processors > 64) {
        return Format("processors is %u; a machine has 1 to 64", options.processors);
    }
    // The text must fit a UNICODE_STRING with its terminator.
    if (options.csdVersion.size() * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) {
        // With a two-byte WCHAR and a 65534-byte maximum, (65534 - 2) / 2 = 32766 characters pass
        // and 32767 are refused.
        return Format("csdVersion has %zu characters; at most %zu fit a counted string",
                      options.csdVersion.size(), (UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) / sizeof(WCHAR));
    }
    return {};
}

Machine::Machine(const MachineOptions& options) : options_(options) {
    if (std::string problem = Problem(options_); !problem.empty()) {
        throw std::invalid_argument("MachineOptions: " + problem);
    }
    Machine* none = nullptr;
    if (!current.compare_exchange_strong(none, this, std::memory_order_acq_rel)) {
        throw std::logic_error("Machine: another machine is still running; one at a time");
    }
    verifier::SetChecks(options_.verifierChecks);
    pool::special::SetEnabled(SpecialPoolWanted(options_));
    try {
        teardown::StartAll();
        processors::Start(options_.processors);
    } catch (...) {
        processors::Stop();
        teardown::StopAll();
        verifier::SetChecks(true);
        pool::special::SetEnabled(false);
        current.store(nullptr, std::memory_order_release);
        throw;
    }
}

Machine::~Machine() {
    processors::Drain();
    if (!checked_) {
        CheckTeardown();
    }
    processors::Stop();
    teardown::StopAll();
    verifier::SetChecks(true);
    pool::special::SetEnabled(false);
    current.store(nullptr, std::memory_order_release);
}

Machine* Machine::Current() noexcept { return current.load(std::memory_order_acquire); }

void Machine::CheckTeardown() {
    processors::Drain();
    // Keeps the destructor from running the checks a second time.
    checked_ = true;
    teardown::CheckAll();
}

}  // namespace vesk::nt
