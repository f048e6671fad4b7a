/*
 * Writes and reads a quoted reply as JSON, with one shape table supplying the member names for
 * both directions. Reading goes through read_record, which calls back into read_field with a
 * member's index and value. The text forms wrap the same two paths, so a rule changed in serialize
 * or read_field holds for them too.
 */
#include "core/reply_context.h"

#include "core/json_fields.h"
#include "platform/json/writer.h"

namespace velkor::core {

namespace json = platform::json;

namespace {

// The order of the names is a contract: the case numbers in read_field and the indices in
// serialize both count from it, so a name moved here must be moved there too.
constexpr RecordShape<5> kReplyContextShape{
    "struct ReplyContext", {"sender", "text", "timestamp", "reply_media_label", "reply_content_type"}, 0b11, 2};

std::expected<void, json::JsonError> read_field(ReplyContext& r, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      // Unlike the quoted text, which may be any string, the sender is read as a user id.
      return assign(r.sender, read_user_id(v));
    case 1:
      return assign(r.text, json::read_string(v));
    case 2:
      return assign(r.timestamp, read_optional(v, json::read_i64));
    case 3:
      return assign(r.reply_media_label, read_optional(v, json::read_string));
    default:
      // Index 4, the last name in the shape.
      return assign(r.reply_content_type, read_optional(v, json::read_string));
  }
}

}  // namespace

void ReplyContext::serialize(json::Writer& out) const {
  const auto& names = kReplyContextShape.names;
  out.begin_object();
  out.key(names[0]).string(sender);
  out.key(names[1]).string(text);
  // An absent optional leaves out its key as well, so a reply without one differs from a reply
  // holding an empty string.
  if (timestamp) out.key(names[2]).i64(*timestamp);
  if (reply_media_label) out.key(names[3]).string(*reply_media_label);
  if (reply_content_type) out.key(names[4]).string(*reply_content_type);
  out.end_object();
}

std::expected<ReplyContext, json::JsonError> ReplyContext::deserialize(const json::Value& value) {
  ReplyContext r;
  auto read = read_record(value, kReplyContextShape, [&r](std::size_t i, const json::Value& v) { return read_field(r, i, v); });
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

std::string ReplyContext::to_json_text() const {
  json::Writer out;
  serialize(out);
  return out.take();
}

std::expected<ReplyContext, json::JsonError> ReplyContext::from_json_text(std::string_view text) {
  return record_from_text<ReplyContext>(text);
}

}  // namespace velkor::core
