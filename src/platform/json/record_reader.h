// Reading a record's JSON form: an object of named members or the
// positional array of its values, one field at a time, plus the small
// helpers every record reader uses. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// Reads the member `name`, which must be there, into `field` with `read`.
template <typename T, typename Read>
std::expected<void, JsonError> read_required(const ObjectReader& members, std::string_view name, T& field, Read read) {
  auto value = members.required(name);
  if (!value) return std::unexpected(std::move(value.error()));
  return assign(field, read(**value));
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

// A record's shape without its size, as the readers below take it.
struct RecordFields {
  std::string_view type_name;
  std::span<const std::string_view> names;
  std::uint32_t required_mask;
  std::size_t min_elements;

  template <std::size_t N>
  RecordFields(const RecordShape<N>& shape)  // NOLINT(google-explicit-constructor)
      : type_name(shape.type_name), names(shape.names), required_mask(shape.required_mask),
        min_elements(shape.min_elements) {
    static_assert(N <= 32);
  }
};

struct NestedRecord;

// A record's field reader, `read(index, value)`, called through a pointer.
// A member that is a record of its own may instead be named by `nested`,
// which gives that record's fields and reader: its members then go there
// one by one (from a text without a tree of the member, see below). A
// member that is a sequence of bytes may be named by `byte_array`, which
// gives the vector its array of u8 numbers is read into (from a text
// element by element, without a tree); any other value still goes to
// `read`. A member that takes any string as it stands may be named by
// `text`, which gives the string a text's string is read into without a
// value between (any other value still goes to `read`).
struct FieldSink {
  void* context;
  std::expected<void, JsonError> (*read)(void* context, std::size_t index, const Value& value);
  std::optional<NestedRecord> (*nested)(void* context, std::size_t index) = nullptr;
  std::vector<std::uint8_t>* (*byte_array)(void* context, std::size_t index) = nullptr;
  std::string* (*text)(void* context, std::size_t index) = nullptr;

  template <typename ReadField>
  static FieldSink of(ReadField& read_field) {
    return {&read_field, [](void* context, std::size_t index, const Value& value) -> std::expected<void, JsonError> {
              return (*static_cast<ReadField*>(context))(index, value);
            }};
  }
};

// A record held in a member of another record, read into its target.
struct NestedRecord {
  RecordFields fields;
  FieldSink sink;
};

// Reads a record in its object or array form, one field at a time through
// `read_field(index, value)`. Object members come in any order; unknown
// names are skipped; a known name given twice fails (also after null); the
// first missing required member in field order fails. Errors are reported
// in reading order. A nested record member is read with its own fields in
// place, as if its reader were called from `read_field`.
std::expected<void, JsonError> read_record(const Value& value, const RecordFields& fields, FieldSink sink);

template <std::size_t N, typename ReadField>
std::expected<void, JsonError> read_record(const Value& value, const RecordShape<N>& shape, ReadField read_field) {
  return read_record(value, RecordFields(shape), FieldSink::of(read_field));
}

// One member of a record: a nested record read in place, a byte array
// into its vector, or `sink.read`.
std::expected<void, JsonError> read_member(const FieldSink& sink, std::size_t index, const Value& value);

// The same straight from a whole text, without building its tree: the
// members of a top-level object go to `read_field` as they are read
// (scalars as small values, containers as their own tree), unknown members
// are skipped unbuilt, and a nested record given as an object is read
// member by member in the same way. Every refusal and its text is that of
// parse() followed by read_record(), in the same order: the text is always
// read to its end, and an error of the text wins over an error of the
// record.
std::expected<void, JsonError> read_record_text(std::string_view text, const RecordFields& fields, FieldSink sink,
                                                ParseOptions options = {});

template <std::size_t N, typename ReadField>
std::expected<void, JsonError> read_record_text(std::string_view text, const RecordShape<N>& shape,
                                                ReadField read_field) {
  return read_record_text(text, RecordFields(shape), FieldSink::of(read_field));
}

// The same for a record with nested record members: `nested_field(index)`
// gives the NestedRecord of such a member (and std::nullopt for the rest,
// which go to `read_field`).
template <std::size_t N, typename ReadField, typename NestedField>
  requires std::is_invocable_v<NestedField&, std::size_t>
std::expected<void, JsonError> read_record_text(std::string_view text, const RecordShape<N>& shape,
                                                ReadField read_field, NestedField nested_field) {
  struct Readers {
    ReadField& read;
    NestedField& nested;
  } readers{read_field, nested_field};
  FieldSink sink{&readers,
                 [](void* context, std::size_t index, const Value& value) -> std::expected<void, JsonError> {
                   return static_cast<Readers*>(context)->read(index, value);
                 },
                 [](void* context, std::size_t index) -> std::optional<NestedRecord> {
                   return static_cast<Readers*>(context)->nested(index);
                 }};
  return read_record_text(text, RecordFields(shape), sink);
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
