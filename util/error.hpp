#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo {

// An error value: the full message, causes included, and the inner error it wraps (if any).
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// A plain error with no cause.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), nullptr});
}

// "prefix: inner message", keeping `inner` as the cause.
inline Error wrap(std::string_view prefix, Error inner) {
  std::string message(prefix);
  message += ": ";
  message += inner.message;
  return Error{std::move(message), std::make_shared<const Error>(std::move(inner))};
}

} // namespace kelvo
