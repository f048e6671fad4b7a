// IoError: a failed file-system call as its errno value and display text.
// Value type.
#pragma once

#include <expected>
#include <string>

namespace velkor::file_store {

struct IoError {
  int code = 0;         // errno value
  std::string message;  // empty: the operating system's text for `code`

  static IoError from_errno(int code) { return {code, {}}; }
  // "No space left on device (os error 28)", or `message` when one is set.
  std::string text() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace velkor::file_store
