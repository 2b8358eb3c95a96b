#pragma once
// Value-or-error for the ttyplex layers: an operation either gives its value or the error text
// that the caller logs or hands on.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pkg::ttyplex {

// None means success.
using Error = std::optional<std::string>;

template <class T>
class [[nodiscard]] Result {
 public:
  // Empty results exist only so that futures and coroutine frames can hold one.
  Result() : v_(std::in_place_index<1>, "no result") {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  static Result Fail(std::string error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }
  Error err() const { return ok() ? Error{} : Error{error()}; }

 private:
  template <std::size_t I, class A>
  Result(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, std::string> v_;
};

}  // namespace pkg::ttyplex
