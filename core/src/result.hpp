// Errors are values: every fallible operation answers a Result.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellumtrack::core {

// Wraps an error so that a Result can be built from it unambiguously.
template <class E>
struct Err {
    E error;
};

// The decayed type makes Err own its error: an lvalue passed in is copied, an rvalue is moved, and
// no reference to a local escapes.
template <class E>
Err<std::decay_t<E>> err(E&& error) {
    return Err<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    // Implicit, so a function can return a plain T. Choosing the alternative by index keeps this
    // working even when T and E are the same type.
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Err<G> failure)
        : data_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: std::get throws std::bad_variant_access when the other alternative is
    // held.
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // Without an rvalue overload, *std::move(result) copies; write std::move(*result) to move the
    // value out.
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(data_); }
    const E& error() const& { return std::get<1>(data_); }
    E&& error() && { return std::get<1>(std::move(data_)); }

  private:
    std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    // Success is the absence of an error, so "return {};" reports success.
    Result() = default;
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Err<G> failure)
        : error_(std::move(failure.error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    // Call only after ok() answered false: dereferencing an empty optional is undefined behaviour,
    // not an exception.
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return *std::move(error_); }

  private:
    std::optional<E> error_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace vellumtrack::core
