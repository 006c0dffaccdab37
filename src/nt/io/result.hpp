// The stand-in's own calls report failure as a value: an NTSTATUS, and with it the result when
// the status is a success.
#pragma once

#include <ntddk.h>

#include <utility>

namespace vesk::nt::io {

template <typename T>
class [[nodiscard]] Result {
public:
    static Result Success(T value, NTSTATUS status = STATUS_SUCCESS) {
        return Result(status, std::move(value));
    }
    static Result Failure(NTSTATUS status) { return Result(status, T{}); }

    bool Ok() const noexcept { return NT_SUCCESS(status_); }
    NTSTATUS Status() const noexcept { return status_; }
    // Meaningful only when Ok().
    const T& Value() const noexcept { return value_; }
    T& Value() noexcept { return value_; }

private:
    Result(NTSTATUS status, T value) : status_(status), value_(std::move(value)) {}
    NTSTATUS status_;
    T value_;
};

// An error status: severity 3. Warnings and informational statuses are not errors.
constexpr bool IsError(NTSTATUS status) noexcept { return (static_cast<ULONG>(status) >> 30) == 3; }

}  // namespace vesk::nt::io
