// What the driver's dispatch routines returned for the requests this thread sends. The calls that
// wait for their request - an open (its create), closing a last handle (its cleanup), dropping the
// last reference on a file object (its close, when sent on this thread) - report only how the
// request ended; a watch also tells what the routine returned, whether the request was already
// completed then, and lets the test act between the two: an `afterReturn` runs on this thread as
// soon as a routine has returned and before the call waits, where a test finishes what the
// request pended on at the adapter. Overlapped calls return what the routine returned themselves;
// the watch sees them too.
//
// One watch per thread at a time (a second one replaces the first until it goes). Requests the
// `afterReturn` sends itself are not reported.
#pragma once

#include <ntddk.h>

#include <functional>
#include <vector>

#include "nt/io/dispatch.hpp"

namespace vesk::testbench {

struct DispatchReturn {
    UCHAR major = 0;                     // IRP_MJ_...
    NTSTATUS returned = STATUS_PENDING;  // what the dispatch routine returned
    bool completedOnReturn = false;      // IoCompleteRequest had been called by then
};

class DispatchWatch {
public:
    using AfterReturn = std::function<void(const DispatchReturn&)>;
    explicit DispatchWatch(AfterReturn afterReturn = {});
    ~DispatchWatch();
    DispatchWatch(const DispatchWatch&) = delete;
    DispatchWatch& operator=(const DispatchWatch&) = delete;

    // Every return seen, oldest first.
    const std::vector<DispatchReturn>& Returns() const noexcept { return returns_; }
    // The latest return of a request of `major`; throws when none was seen.
    DispatchReturn Last(UCHAR major) const;

private:
    AfterReturn afterReturn_;
    std::vector<DispatchReturn> returns_;
    nt::io::DispatchReturnObserver observer_;
    nt::io::DispatchReturnObserver* previous_ = nullptr;
};

}  // namespace vesk::testbench
