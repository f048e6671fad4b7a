/*
 * Walks a parsed Value and hands each field to the caller's sink by its index in the field list.
 * read_record and read_member call each other for nested records; the first error ends the whole
 * read, and fields delivered before it are not undone.
 */
#include "platform/json/record_reader.h"

namespace velkor::platform::json {
namespace {

// The first element that is no u8 is the array's error.
std::expected<void, JsonError> read_byte_elements(const Array& items, std::vector<std::uint8_t>& out) {
  // Appends without clearing `out`; bytes before a refused element stay in it.
  out.reserve(items.size());
  for (const Value& item : items) {
    auto byte = read_u8(item);
    if (!byte) return std::unexpected(std::move(byte.error()));
    out.push_back(*byte);
  }
  return {};
}

}  // namespace

std::expected<void, JsonError> read_member(const FieldSink& sink, std::size_t index, const Value& value) {
  // An empty answer from either hook falls through to `sink.read`.
  if (sink.nested) {
    if (auto record = sink.nested(sink.context, index)) return read_record(value, record->fields, record->sink);
  }
  if (sink.byte_array && value.is_array()) {
    if (auto* target = sink.byte_array(sink.context, index)) return read_byte_elements(value.as_array(), *target);
  }
  return sink.read(sink.context, index, value);
}

std::expected<void, JsonError> read_record(const Value& value, const RecordFields& fields, FieldSink sink) {
  const std::size_t n = fields.names.size();
  if (value.is_array()) {
    auto items = ArrayReader::open(value, fields.min_elements, n, fields.type_name);
    if (!items) return std::unexpected(std::move(items.error()));
    // open() has capped the length at n, so each i is a valid field index.
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto read = read_member(sink, i, *items->get(i)); !read) return read;
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, fields.type_name));
  std::uint32_t seen = 0;
  for (const auto& [name, member] : value.as_object()) {
    std::size_t index = 0;
    while (index < n && fields.names[index] != name) ++index;
    if (index == n) continue;
    // RecordFields admits at most 32 names, which keeps this shift within the mask's width.
    std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return std::unexpected(duplicate_field(name));
    seen |= bit;
    if (auto read = read_member(sink, index, member); !read) return read;
  }
  // With required_mask 0b101 and seen 0b001, names[2] is reported.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bit = std::uint32_t{1} << i;
    if ((fields.required_mask & bit) && !(seen & bit)) return std::unexpected(missing_field(fields.names[i]));
  }
  return {};
}

}  // namespace velkor::platform::json
