// Brackets a call from the stand-in into driver code (dispatch routine, cancel routine, NDIS
// handler). On leaving it reports an IRQL changed across the call ("irql.changed-across-call")
// and a spin lock still held on return ("lock.held-on-return").
#pragma once

#include <ntddk.h>

#include <cstddef>

namespace vesk::nt {

class DriverCallScope {
public:
    explicit DriverCallScope(const char* routine) noexcept;
    ~DriverCallScope();
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;

private:
    const char* routine_;
    KIRQL irql_;
    std::size_t locks_;
    bool cancelLock_;
};

}  // namespace vesk::nt
