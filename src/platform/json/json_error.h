// Error of the JSON reader and the typed accessors. The texts follow the
// forms the system documents: "missing field `id`", "duplicate field `id`",
// "invalid type: string \"x\", expected u64", "invalid value: integer `256`,
// expected u8", "trailing characters", "recursion limit exceeded", ...
#pragma once

#include <string>

namespace velkor::platform::json {

struct JsonError {
  enum class Kind { Syntax, Type, Value, MissingField, DuplicateField, Length, Depth, Custom };
  Kind kind;
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const JsonError& a, const JsonError& b) { return a.kind == b.kind && a.message == b.message; }
};

}  // namespace velkor::platform::json
