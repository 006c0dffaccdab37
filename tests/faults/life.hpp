// A handle's whole life - open, packet filter, reads filled from the lookahead and by a transfer,
// a write, OID requests, statistics, a reset, a cancelled read, a read flushed by the close -
// with one failure injected somewhere in it: an allocation at one call site, or one adapter
// operation. Every step expects what it gets when nothing fails, except the step the failure hit,
// which expects the documented failure; after it the handle must go on working (or, for a failed
// open, a new open must), and nothing may be left when the handle is closed.
#pragma once

#include <cstdint>
#include <string>

#include "adapters/scripted/scripted_adapter.hpp"
#include "nt/core/faults.hpp"
#include "testbench/bench.hpp"

namespace vesk::faults_test {

struct InjectedFault {
    enum class Kind : std::uint8_t { None, Allocation, Operation };
    Kind kind = Kind::None;
    nt::faults::CallSite site{};  // Allocation: where
    adapters::Op op = adapters::Op::Open;  // Operation: which kind
    unsigned occurrence = 1;               // the call of that site, or the operation of that kind, to fail
    ndis::Finish finish = ndis::Finish::Now;  // Operation: how the failing operation finishes

    std::string Name() const;
};

// The status every failing adapter operation reports.
inline constexpr NDIS_STATUS kOperationFailure = NDIS_STATUS_CLOSING;

struct LifeOutcome {
    bool injected = false;  // the failure happened (false: the life never got that far)
    std::string step;       // the step it happened in
};

// Lives one handle's life on `bench` (a fresh one, with the driver loaded and the default
// adapter) with `fault` planned. Checks through the running test.
LifeOutcome LiveWith(testbench::Bench& bench, const InjectedFault& fault);

// A call site as a sweep keeps it from one bench to the next. The linked driver's sites by their
// address; when the driver runs from its image, which each bench maps afresh at a base of its own,
// by their offset in the image. InBench turns it back into the address on `bench`.
nt::faults::CallSite Portable(const nt::faults::CallSite& site, const testbench::Bench& bench);
nt::faults::CallSite InBench(const nt::faults::CallSite& portable, const testbench::Bench& bench);

// The driver routine a portable call site lies in, by the nearest routine that starts before it;
// on the image, which has no names for them, "image+0x<offset>".
std::string RoutineOf(const void* caller);

}  // namespace vesk::faults_test
