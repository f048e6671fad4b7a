// Strict JSON reading: parse to a Value tree (UTF-8 validated, iterative,
// depth-limited, only white space after the value), then typed accessors
// that enforce the integer and record rules. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"
#include "platform/json/value.h"

namespace velkor::platform::json {

struct ParseOptions {
  std::size_t max_depth = 128;      // nesting deeper than this fails with Depth
  std::size_t max_bytes = SIZE_MAX;
};

std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options = {});

// Integers only from integer tokens (no fraction, exponent or "-0"),
// range-checked for the target type; floats from any number token.
std::expected<std::uint64_t, JsonError> read_u64(const Value& v);
std::expected<std::uint32_t, JsonError> read_u32(const Value& v);
std::expected<std::uint16_t, JsonError> read_u16(const Value& v);
std::expected<std::uint8_t, JsonError> read_u8(const Value& v);
std::expected<std::int64_t, JsonError> read_i64(const Value& v);
std::expected<std::int32_t, JsonError> read_i32(const Value& v);
std::expected<double, JsonError> read_f64(const Value& v);
std::expected<float, JsonError> read_f32(const Value& v);
std::expected<bool, JsonError> read_bool(const Value& v);
std::expected<std::string, JsonError> read_string(const Value& v);

// Reading one record given as a JSON object. Opening checks that the value
// is an object and that no member in `known` appears twice ("duplicate
// field `x`"); members not in `known` are ignored. The reader points into
// `value`, which must outlive it.
class ObjectReader {
 public:
  static std::expected<ObjectReader, JsonError> open(const Value& value, std::initializer_list<std::string_view> known,
                                                     std::string_view expecting = "struct");
  static std::expected<ObjectReader, JsonError> open(Value&&, std::initializer_list<std::string_view>,
                                                     std::string_view = "struct") = delete;
  // nullptr when absent.
  const Value* get(std::string_view name) const;
  // "missing field `name`" when absent.
  std::expected<const Value*, JsonError> required(std::string_view name) const;

 private:
  explicit ObjectReader(const Object& object) : object_(&object) {}
  const Object* object_;
};

// Reading one record given in its positional form: a JSON array holding the
// field values in declaration order, of which the first `required` must be
// there and at most `max` may be. A shorter or longer array fails with
// "invalid length 10, expected struct Message with 11 to 18 elements". The
// reader points into `value`, which must outlive it.
class ArrayReader {
 public:
  static std::expected<ArrayReader, JsonError> open(const Value& value, std::size_t required, std::size_t max,
                                                    std::string_view expecting = "struct");
  static std::expected<ArrayReader, JsonError> open(Value&&, std::size_t, std::size_t, std::string_view = "struct") = delete;
  // nullptr past the end (a trailing field left out).
  const Value* get(std::size_t index) const;
  std::size_t size() const { return array_->size(); }

 private:
  explicit ArrayReader(const Array& array) : array_(&array) {}
  const Array* array_;
};

// The error texts of the reader and the record readers built on it:
// "missing field `id`", "duplicate field `id`", "invalid type: string \"x\",
// expected a boolean", "invalid value: integer `256`, expected u8",
// "invalid length 3, expected <expected>"; a custom error is its message.
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
JsonError invalid_type(const Value& got, std::string_view expected);
JsonError invalid_value(const Value& got, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a`",
// "expected `a` or `b`" for shorter lists).
JsonError unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
JsonError custom_error(std::string message);

}  // namespace velkor::platform::json
