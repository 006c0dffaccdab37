// Errors as values for the stand-in's own interfaces (NDIS's, the image loader's): a Result holds
// either what was asked for or an Error that says in words why it could not be had.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vesk::ndis {

struct Error {
    std::string message;  // what is wrong, fit for a test failure or a command's error output
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Throws std::bad_variant_access when the result is an error.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    // The error's message; empty for a result that holds a value.
    std::string message() const { return ok() ? std::string() : std::get<1>(state_).message; }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    std::string message() const { return error_ ? error_->message : std::string(); }

private:
    std::optional<Error> error_;
};

}  // namespace vesk::ndis
