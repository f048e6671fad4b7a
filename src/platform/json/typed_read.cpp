/*
 * Turns values of the parsed JSON tree into C++ types and reports input of the wrong shape as a
 * JsonError inside std::expected. Scalar readers test the kind of value first, because the as_*
 * accessors fault on a mismatch, and the range second. Containers go through a reader: open()
 * checks the shape once, then get() looks up single entries and gives a null pointer for an absent
 * one. The functions at the end build the errors and their wording.
 */
#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/json/number_text.h"
#include "platform/json/reader.h"

namespace velkor::platform::json {
namespace {

// An integer token within [min, max] of T; otherwise "invalid type" for
// anything but an integer token and "invalid value" for one out of range.
template <typename T>
std::expected<T, JsonError> read_integer(const Value& v, std::string_view expected) {
  // `-0` is not an integer token, so it ends here as an invalid type even for signed targets, as
  // do `1.0` and `1e3` although their values are whole.
  if (!v.is_number() || !v.as_number().is_integer_token()) return std::unexpected(invalid_type(v, expected));
  const std::string& token = v.as_number().token;
  const char* end = token.data() + token.size();
  // The signs are split because no single 64-bit type holds both -9223372036854775808 and
  // 18446744073709551615. A negative number cannot exceed the maximum, so only the lower bound is
  // tested here. For unsigned T that bound is 0, which makes `-5` an invalid value, not an invalid
  // type.
  if (token.front() == '-') {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(token.data(), end, value);
    if (ec != std::errc() || ptr != end || value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return std::unexpected(invalid_value(v, expected));
    }
    return static_cast<T>(value);
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), end, value);
  // from_chars reports a token beyond 64 bits through ec; narrower types need the comparison. For
  // u8, `256` parses but 256 > 255 rejects it, so the cast below cannot truncate.
  if (ec != std::errc() || ptr != end || value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return std::unexpected(invalid_value(v, expected));
  }
  return static_cast<T>(value);
}

}  // namespace

std::expected<std::uint64_t, JsonError> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::expected<std::uint32_t, JsonError> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint16_t, JsonError> read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
std::expected<std::uint8_t, JsonError> read_u8(const Value& v) { return read_integer<std::uint8_t>(v, "u8"); }
std::expected<std::int64_t, JsonError> read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }
std::expected<std::int32_t, JsonError> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }

std::expected<double, JsonError> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  auto value = token_to_f64(v.as_number().token);
  if (!value) return std::unexpected(invalid_value(v, "f64"));
  return *value;
}

std::expected<float, JsonError> read_f32(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  auto value = token_to_f32(v.as_number().token);
  if (!value) return std::unexpected(invalid_value(v, "f32"));
  return *value;
}

std::expected<bool, JsonError> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

std::expected<std::string, JsonError> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

// Only repeats of names in `known` are errors; members with other names are skipped, repeated or
// not. Repeats must be caught here because get() stops at the first match and would hide a second
// one.
std::expected<ObjectReader, JsonError> ObjectReader::open(const Value& value, std::initializer_list<std::string_view> known,
                                                          std::string_view expecting) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expecting));
  const Object& object = value.as_object();
  // seen[i] belongs to the i-th entry of `known`, and `index` keeps step with the inner loop. With
  // known {a, b} and members b, x, b, the first b sets seen[1], x matches nothing, and the second
  // b returns the error.
  std::vector<bool> seen(known.size());
  for (const Member& member : object) {
    std::size_t index = 0;
    for (std::string_view name : known) {
      if (member.first == name) {
        if (seen[index]) return std::unexpected(duplicate_field(name));
        seen[index] = true;
        break;
      }
      ++index;
    }
  }
  return ObjectReader(object);
}

const Value* ObjectReader::get(std::string_view name) const {
  for (const Member& member : *object_) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

// A member written as `null` counts as present: get() then returns a pointer to a null Value, not
// a null pointer.
std::expected<const Value*, JsonError> ObjectReader::required(std::string_view name) const {
  const Value* found = get(name);
  if (found == nullptr) return std::unexpected(missing_field(name));
  return found;
}

std::expected<ArrayReader, JsonError> ArrayReader::open(const Value& value, std::size_t required, std::size_t max,
                                                        std::string_view expecting) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, expecting));
  const Array& array = value.as_array();
  // Both bounds are inclusive: with required 2 and max 3, one element fails and the message ends
  // in "with 2 to 3 elements".
  if (array.size() < required || array.size() > max) {
    const std::string wanted = required == max ? fmt::format("{} with {} elements", expecting, max)
                                               : fmt::format("{} with {} to {} elements", expecting, required, max);
    return std::unexpected(invalid_length(array.size(), wanted));
  }
  return ArrayReader(array);
}

// A null pointer tells the caller that an element between `required` and `max` was left out.
const Value* ArrayReader::get(std::size_t index) const { return index < array_->size() ? &(*array_)[index] : nullptr; }

JsonError missing_field(std::string_view name) {
  return JsonError{JsonError::Kind::MissingField, fmt::format("missing field `{}`", name)};
}

JsonError duplicate_field(std::string_view name) {
  return JsonError{JsonError::Kind::DuplicateField, fmt::format("duplicate field `{}`", name)};
}

JsonError invalid_type(const Value& got, std::string_view expected) {
  return JsonError{JsonError::Kind::Type, fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected)};
}

JsonError invalid_value(const Value& got, std::string_view expected) {
  return JsonError{JsonError::Kind::Value, fmt::format("invalid value: {}, expected {}", describe_unexpected(got), expected)};
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return JsonError{JsonError::Kind::Length, fmt::format("invalid length {}, expected {}", length, expected)};
}

// Two allowed names give "expected `a` or `b`", three give "expected one of `a`, `b`, `c`". The
// error kind is Value, as for an out-of-range number.
JsonError unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  std::string message = fmt::format("unknown variant `{}`, ", got);
  if (expected.size() == 0) {
    message += "there are no variants";
  } else if (expected.size() == 1) {
    message += fmt::format("expected `{}`", *expected.begin());
  } else if (expected.size() == 2) {
    message += fmt::format("expected `{}` or `{}`", *expected.begin(), *(expected.begin() + 1));
  } else {
    message += "expected one of ";
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (it != expected.begin()) message += ", ";
      message += fmt::format("`{}`", *it);
    }
  }
  return JsonError{JsonError::Kind::Value, std::move(message)};
}

JsonError custom_error(std::string message) { return JsonError{JsonError::Kind::Custom, std::move(message)}; }

}  // namespace velkor::platform::json
