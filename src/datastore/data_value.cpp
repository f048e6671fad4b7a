// Reading and writing the "kind"-tagged JSON form of DataValue.
#include "datastore/data_value.h"

#include <array>
#include <variant>

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::datastore {
namespace {

using platform::json::JsonError;
using platform::json::ObjectReader;
using platform::json::Value;

// Converts DataValue to and from JSON, with the variant's alternative index as the link between
// both directions. Reading takes two passes: deserialize finds the "kind" member and turns its
// text into a position in this array, then read_simple or read_attachment opens the same object
// again for that kind's own members. Writing takes the name from the held index and lets overload
// resolution choose the members. The order here must therefore match DataValue::Variant: a name
// inserted in the middle would relabel the values after it.
constexpr std::array<std::string_view, 7> kKindNames{"null", "bool", "int", "float", "text", "bytes", "attachment"};

// The first element that read_u8 refuses ends the whole read, so a caller gets every byte or an
// error, never a shortened value: [1, 2, 300] fails at 300. An empty array gives empty Bytes.
std::expected<Bytes, JsonError> read_byte_array(const Value& value) {
  if (!value.is_array()) return std::unexpected(platform::json::invalid_type(value, "a sequence"));
  Bytes out;
  out.reserve(value.as_array().size());
  for (const Value& item : value.as_array()) {
    auto byte = platform::json::read_u8(item);
    if (!byte) return std::unexpected(std::move(byte.error()));
    out.push_back(*byte);
  }
  return out;
}

// An absent member is a success holding no text, so leaving out "name" or "mime" does not fail the
// attachment; only a member that is present can produce an error.
std::expected<std::optional<std::string>, JsonError> read_optional_text(const ObjectReader& members,
                                                                        std::string_view name) {
  const Value* value = members.get(name);
  if (value == nullptr) return std::nullopt;
  return platform::json::read_optional(*value, platform::json::read_string);
}

std::expected<DataValue, JsonError> read_attachment(const Value& value) {
  auto members = ObjectReader::open(value, {"kind", "hash", "size", "name", "mime"});
  if (!members) return std::unexpected(std::move(members.error()));
  AttachmentDescriptor out;
  if (auto read = platform::json::read_required(*members, "hash", out.hash, platform::json::read_string); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = platform::json::read_required(*members, "size", out.size, platform::json::read_u64); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = platform::json::assign(out.name, read_optional_text(*members, "name")); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = platform::json::assign(out.mime, read_optional_text(*members, "mime")); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return DataValue::attachment(std::move(out));
}

// The "value" member of the five simple kinds.
std::expected<DataValue, JsonError> read_simple(const Value& object, std::size_t kind) {
  auto members = ObjectReader::open(object, {"kind", "value"});
  if (!members) return std::unexpected(std::move(members.error()));
  auto value = members->required("value");
  if (!value) return std::unexpected(std::move(value.error()));
  // Joins a reader's result to the matching DataValue factory: an error passes through unchanged,
  // a value is moved into the factory. This keeps each case below to one reader and one factory.
  auto wrap = [](auto read, auto make) -> std::expected<DataValue, JsonError> {
    if (!read) return std::unexpected(std::move(read.error()));
    return make(std::move(*read));
  };
  // The numbers are positions in kKindNames. Only 5, "bytes", reaches the default, because
  // deserialize handles 0 and 6 itself and rejects unknown names before calling.
  switch (kind) {
    case 1:
      return wrap(platform::json::read_bool(**value), DataValue::boolean);
    case 2:
      return wrap(platform::json::read_i64(**value), DataValue::integer);
    case 3:
      return wrap(platform::json::read_f64(**value), DataValue::float64);
    case 4:
      return wrap(platform::json::read_string(**value), DataValue::text);
    default:
      return wrap(read_byte_array(**value), DataValue::bytes);
  }
}

// The members after "kind", one overload per held type.
void write_members(platform::json::Writer&, std::monostate) {}
void write_members(platform::json::Writer& out, bool value) { out.key("value").boolean(value); }
void write_members(platform::json::Writer& out, std::int64_t value) { out.key("value").i64(value); }
void write_members(platform::json::Writer& out, double value) { out.key("value").f64(value); }
void write_members(platform::json::Writer& out, const std::string& value) { out.key("value").string(value); }
void write_members(platform::json::Writer& out, const Bytes& value) {
  out.key("value").begin_array();
  // Each byte becomes a JSON number, the form read_byte_array expects: the bytes 1 and 255 are
  // written as [1,255].
  for (std::uint8_t byte : value) out.u64(byte);
  out.end_array();
}
void write_members(platform::json::Writer& out, const AttachmentDescriptor& a) {
  out.key("hash").string(a.hash).key("size").u64(a.size);
  // An absent name or mime is left out rather than written as null, and read_optional_text turns
  // the missing member back into an absent one.
  if (a.name) out.key("name").string(*a.name);
  if (a.mime) out.key("mime").string(*a.mime);
}

}  // namespace

std::expected<DataValue, JsonError> DataValue::deserialize(const Value& value) {
  if (!value.is_object()) return std::unexpected(platform::json::invalid_type(value, "internally tagged enum DataValue"));
  const Value* kind_value = nullptr;
  for (const auto& [name, member] : value.as_object()) {
    if (name != "kind") continue;
    // The loop does not stop at the first match, since a second "kind" further on would leave it
    // unclear which variant the object means.
    if (kind_value != nullptr) return std::unexpected(platform::json::duplicate_field("kind"));
    kind_value = &member;
  }
  if (kind_value == nullptr) return std::unexpected(platform::json::missing_field("kind"));
  auto kind = platform::json::read_string(*kind_value);
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::size_t index = 0;
  while (index < kKindNames.size() && kKindNames[index] != *kind) ++index;
  // The index has run past the table, so no name matched. The names listed in the error are a
  // second copy of kKindNames and have to change with it.
  if (index == kKindNames.size()) {
    return std::unexpected(platform::json::unknown_variant(
        *kind, {"null", "bool", "int", "float", "text", "bytes", "attachment"}));
  }
  // Null needs no further member, so the object is not opened again and a stray "value" beside the
  // tag is ignored.
  if (index == 0) return DataValue::null();
  if (index == 6) return read_attachment(value);
  return read_simple(value, index);
}

std::expected<DataValue, JsonError> DataValue::deserialize_json(std::string_view text) {
  auto value = platform::json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return deserialize(*value);
}

std::string DataValue::serialize_json() const {
  platform::json::Writer out;
  out.begin_object().key("kind").string(kKindNames[v.index()]);
  // The visitor is called with the exact held type, so a bool or an integer picks its own overload
  // without conversion. For example, integer(5) has index 2 and gives {"kind":"int","value":5}.
  std::visit([&out](const auto& held) { write_members(out, held); }, v);
  out.end_object();
  return out.take();
}

}  // namespace velkor::datastore
