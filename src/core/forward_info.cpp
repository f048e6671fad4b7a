/*
 * Converts ForwardInfo to and from JSON, with one name table serving both directions. Reading
 * hands each value to read_field by its index, and the first error ends it, so a partly filled
 * record is not returned. Writing emits the members in table order.
 */
#include "core/forward_info.h"

#include "core/json_fields.h"
#include "platform/json/writer.h"

namespace velkor::core {

namespace json = platform::json;

namespace {

// The order of the names is a contract: read_field's cases and the names[i] uses in serialize rely
// on the same positions, so a reordering must change all three.
constexpr RecordShape<4> kShape{
    "struct ForwardInfo", {"original_sender", "original_message_id", "original_timestamp", "forward_count"}, 0b1111, 4};

std::expected<void, json::JsonError> read_field(ForwardInfo& f, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      return assign(f.original_sender, read_user_id(v));
    case 1:
      return assign(f.original_message_id, read_uuid(v));
    case 2:
      return assign(f.original_timestamp, json::read_i64(v));
    // Takes index 3, forward_count; a fifth field would also land here unless it gets its own
    // case.
    default:
      return assign(f.forward_count, json::read_u32(v));
  }
}

}  // namespace

void ForwardInfo::serialize(json::Writer& out) const {
  const auto& names = kShape.names;
  out.begin_object();
  out.key(names[0]).string(original_sender);
  out.key(names[1]).string(original_message_id.to_string());
  out.key(names[2]).i64(original_timestamp);
  out.key(names[3]).u64(forward_count);
  out.end_object();
}

std::expected<ForwardInfo, json::JsonError> ForwardInfo::deserialize(const json::Value& value) {
  ForwardInfo f;
  // The lambda fills the local f by reference while read_record runs, so f is complete only once
  // read is seen to hold no error.
  auto read = read_record(value, kShape, [&f](std::size_t i, const json::Value& v) { return read_field(f, i, v); });
  if (!read) return std::unexpected(std::move(read.error()));
  return f;
}

std::string ForwardInfo::to_json_text() const {
  json::Writer out;
  serialize(out);
  return out.take();
}

std::expected<ForwardInfo, json::JsonError> ForwardInfo::from_json_text(std::string_view text) {
  return record_from_text<ForwardInfo>(text);
}

}  // namespace velkor::core
