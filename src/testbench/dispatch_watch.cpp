/*
 * Records dispatch returns through an observer that is installed for the life of the watch and
 * then replaced by the one before it, so nested watches must end in reverse order.
 */
#include "testbench/dispatch_watch.hpp"

#include <cstdio>
#include <stdexcept>

namespace vesk::testbench {

DispatchWatch::DispatchWatch(AfterReturn afterReturn) : afterReturn_(std::move(afterReturn)) {
    observer_ = [this](const nt::io::DispatchReturn& what) {
        const DispatchReturn seen{what.major, what.returned, what.completed};
        // Stored before the callback runs, so afterReturn can already find this return with
        // Last().
        returns_.push_back(seen);
        if (afterReturn_) afterReturn_(seen);
    };
    previous_ = nt::io::ObserveDispatchReturns(&observer_);
}

DispatchWatch::~DispatchWatch() { (void)nt::io::ObserveDispatchReturns(previous_); }

DispatchReturn DispatchWatch::Last(UCHAR major) const {
    for (auto it = returns_.rbegin(); it != returns_.rend(); ++it) {
        if (it->major == major) return *it;
    }
    char text[96];
    std::snprintf(text, sizeof text, "test bench: no request of major function %u was sent on this thread",
                  static_cast<unsigned>(major));
    throw std::runtime_error(text);
}

}  // namespace vesk::testbench
