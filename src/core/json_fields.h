// Reading helpers shared by the JSON forms of the core records: the record
// loop (object or positional array), UUID texts, checked ids, optional
// members. Internal to the core component. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velkor::core {

// A JSON string in one of the four UUID text forms.
std::expected<platform::codec::Uuid, platform::json::JsonError> read_uuid(const platform::json::Value& value);

// A JSON string that passes check_user_id; the failure is a custom error
// carrying the CoreError's text ("Invalid user ID: ...").
std::expected<std::string, platform::json::JsonError> read_user_id(const platform::json::Value& value);

// Same with check_app_id ("Invalid app ID: ...").
std::expected<std::string, platform::json::JsonError> read_app_id(const platform::json::Value& value);

// null gives absent, any other value goes to `read`.
template <typename Read>
auto read_optional(const platform::json::Value& value, Read read)
    -> std::expected<std::optional<typename decltype(read(value))::value_type>, platform::json::JsonError> {
  if (value.is_null()) return std::nullopt;
  auto result = read(value);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional(std::move(*result));
}

// Stores a successful read in `field`, or passes the error on.
template <typename T>
std::expected<void, platform::json::JsonError> assign(T& field, std::expected<T, platform::json::JsonError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// The shape of one record's JSON form: its member names in field order,
// which of them an object must hold, and how many leading values the
// positional array form must hold (at most one per field).
template <std::size_t N>
struct RecordShape {
  std::string_view type_name;  // for type errors: "struct Message"
  std::array<std::string_view, N> names;
  std::uint32_t required_mask;
  std::size_t min_elements;
};

platform::json::JsonError record_length_error(std::size_t found, std::size_t min, std::size_t max);
platform::json::JsonError record_type_error(const platform::json::Value& value, std::string_view type_name);

// Reads a record in its object or array form, one field at a time through
// `read_field(index, value)`. Object members come in any order; unknown
// names are skipped; a known name given twice fails (also after null); the
// first missing required member in field order fails. Errors are reported
// in reading order.
template <std::size_t N, typename ReadField>
std::expected<void, platform::json::JsonError> read_record(const platform::json::Value& value,
                                                           const RecordShape<N>& shape, ReadField read_field) {
  static_assert(N <= 32);
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.size() < shape.min_elements || items.size() > N) {
      return std::unexpected(record_length_error(items.size(), shape.min_elements, N));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto read = read_field(i, items[i]); !read) return read;
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(record_type_error(value, shape.type_name));
  std::uint32_t seen = 0;
  for (const auto& [name, member] : value.as_object()) {
    std::size_t index = 0;
    while (index < N && shape.names[index] != name) ++index;
    if (index == N) continue;
    std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return std::unexpected(platform::json::duplicate_field(name));
    seen |= bit;
    if (auto read = read_field(index, member); !read) return read;
  }
  for (std::size_t i = 0; i < N; ++i) {
    std::uint32_t bit = std::uint32_t{1} << i;
    if ((shape.required_mask & bit) && !(seen & bit)) {
      return std::unexpected(platform::json::missing_field(shape.names[i]));
    }
  }
  return {};
}

// Parses a whole text (only white space around the value) and reads it
// with `Record::deserialize`.
template <typename Record>
std::expected<Record, platform::json::JsonError> record_from_text(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return Record::deserialize(*value);
}

}  // namespace velkor::core
