// Reading a record's JSON form: an object of named members or the
// positional array of its values, one field at a time, plus the small
// helpers every record reader uses. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/json/json_error.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velkor::platform::json {

// null gives absent, any other value goes to `read`.
template <typename Read>
auto read_optional(const Value& value, Read read)
    -> std::expected<std::optional<typename decltype(read(value))::value_type>, JsonError> {
  if (value.is_null()) return std::nullopt;
  auto result = read(value);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional(std::move(*result));
}

// Stores a successful read in `field`, or passes the error on.
template <typename T>
std::expected<void, JsonError> assign(T& field, std::expected<T, JsonError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// The shape of one record's JSON form: its member names in field order,
// which of them an object must hold, and how many leading values the
// positional array form must hold (at most one per field).
template <std::size_t N>
struct RecordShape {
  std::string_view type_name;  // for type and length errors: "struct Message"
  std::array<std::string_view, N> names;
  std::uint32_t required_mask;
  std::size_t min_elements;
};

// Reads a record in its object or array form, one field at a time through
// `read_field(index, value)`. Object members come in any order; unknown
// names are skipped; a known name given twice fails (also after null); the
// first missing required member in field order fails. Errors are reported
// in reading order.
template <std::size_t N, typename ReadField>
std::expected<void, JsonError> read_record(const Value& value, const RecordShape<N>& shape, ReadField read_field) {
  static_assert(N <= 32);
  if (value.is_array()) {
    auto items = ArrayReader::open(value, shape.min_elements, N, shape.type_name);
    if (!items) return std::unexpected(std::move(items.error()));
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto read = read_field(i, *items->get(i)); !read) return read;
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, shape.type_name));
  std::uint32_t seen = 0;
  for (const auto& [name, member] : value.as_object()) {
    std::size_t index = 0;
    while (index < N && shape.names[index] != name) ++index;
    if (index == N) continue;
    std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return std::unexpected(duplicate_field(name));
    seen |= bit;
    if (auto read = read_field(index, member); !read) return read;
  }
  for (std::size_t i = 0; i < N; ++i) {
    std::uint32_t bit = std::uint32_t{1} << i;
    if ((shape.required_mask & bit) && !(seen & bit)) {
      return std::unexpected(missing_field(shape.names[i]));
    }
  }
  return {};
}

// Parses a whole text (only white space around the value) and reads it
// with `Record::deserialize`.
template <typename Record>
std::expected<Record, JsonError> record_from_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Record::deserialize(*value);
}

}  // namespace velkor::platform::json
