// The driver's unbind handler as NDIS calls it, watched: an UnbindWatch stands in front of the
// handler the driver registered, runs `onEnter` on the unbinding thread just before the driver's
// handler and `onReturn` just after it (with the status it stored), and counts both. A test uses it
// to know which thread unbinds and when the handler has given NDIS its answer; together with a
// scheduler that follows a thread it tells where inside the handler the unbind is held.
//
// One watch at a time, made after the bench has loaded the driver and gone before the bench goes.
#pragma once

#include <ndis.h>

#include <atomic>
#include <functional>

#include "testbench/bench.hpp"

namespace vesk::testbench {

class UnbindWatch {
public:
    using OnEnter = std::function<void()>;
    using OnReturn = std::function<void(NDIS_STATUS stored)>;
    UnbindWatch(Bench& bench, OnEnter onEnter = {}, OnReturn onReturn = {});
    ~UnbindWatch();
    UnbindWatch(const UnbindWatch&) = delete;
    UnbindWatch& operator=(const UnbindWatch&) = delete;

    // Unbind calls that have reached the driver's handler, and those that it has returned from.
    unsigned Entered() const noexcept { return entered_.load(std::memory_order_acquire); }
    unsigned Returned() const noexcept { return returned_.load(std::memory_order_acquire); }

private:
    static VOID NTAPI Unbind(PNDIS_STATUS Status, NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE UnbindContext);

    Bench& bench_;
    UNBIND_HANDLER driverHandler_ = nullptr;
    OnEnter onEnter_;
    OnReturn onReturn_;
    std::atomic<unsigned> entered_{0};
    std::atomic<unsigned> returned_{0};
};

}  // namespace vesk::testbench
