// The wire form of a declared error (call status 1): an i32 holding the
// variant's index + 1, then the full message as an i32-length string. Any
// error type with wire_value() and display() lowers this way. Pure.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::ffi {

template <typename E>
concept DeclaredError = requires(const E& error) {
  { error.wire_value() } -> std::convertible_to<std::int32_t>;
  { error.display() } -> std::convertible_to<std::string>;
};

Bytes lower_declared_error(std::int32_t wire_value, std::string_view message);

template <DeclaredError E>
Bytes lower_declared_error(const E& error) {
  return lower_declared_error(error.wire_value(), error.display());
}

// A declared error raised where a call is refused before its body can
// return anything: the call frame reports it as the export's declared
// error, or with code 2 and the same text for an export that declares none.
class RaisedError : public std::exception {
 public:
  template <DeclaredError E>
  explicit RaisedError(const E& error) : wire_value_(error.wire_value()), message_(error.display()) {}

  const char* what() const noexcept override { return message_.c_str(); }
  std::int32_t wire_value() const { return wire_value_; }
  const std::string& display() const { return message_; }

 private:
  std::int32_t wire_value_;
  std::string message_;
};

}  // namespace velkor::ffi
