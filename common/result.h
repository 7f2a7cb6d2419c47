#pragma once
// The one place that names the expected-type library: moving to std::expected
// is a change to this file only. Use only what both share: has_value, *, ->,
// value, error, and_then, or_else.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace common {

// A generic error: a short machine-readable code (0 = unspecified) and the
// human text callers show or log. Modules with their own error enumerations use
// Result<T, TheirError> instead.
struct Error {
  int code = 0;
  std::string message;

  Error() = default;
  explicit Error(std::string msg, int c = 0) : code(c), message(std::move(msg)) {}
  bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
using Result = tl::expected<T, E>;

template <class E>
using Unexpected = tl::unexpected<E>;

// `return fail(Error{"..."});` or `return fail(MyError::kX);`
template <class E>
  requires(!std::is_convertible_v<E, std::string_view>)
[[nodiscard]] Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

[[nodiscard]] inline Unexpected<Error> fail(std::string message, int code = 0) {
  return Unexpected<Error>(Error(std::move(message), code));
}

// Result<void>
using Status = Result<void>;
[[nodiscard]] inline Status ok() { return {}; }

}  // namespace common
