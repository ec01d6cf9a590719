// Errors as values. An Error carries the human-readable text that ends up in
// a log line's "err" attribute; Result<T> is a value or such an error. Nothing
// in the engine throws across a function boundary.
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace korvel {

struct Error {
  std::string text;
};

// Text of an errno value, as the operating system words it.
std::string systemText(int errnum);

// "<op> <object>: <reason>", the shape of every operating-system error we pass on.
Error systemError(std::string_view op, std::string_view object, int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result() requires std::default_initializable<T>
  = default;
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that return nothing but may fail.
struct Ok {};
using Status = Result<Ok>;

}  // namespace korvel
