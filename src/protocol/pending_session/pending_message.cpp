/*
 * Stores messages that wait for sending, alone or paired with their recipient, as JSON and
 * restores them. Writing streams into one writer, so a message can be nested inside a record
 * without building its text separately. Reading runs through shape tables whose indexes select the
 * member to fill, and an error at any depth ends the whole read. A size taken from the serialized
 * form and an ordering for restored messages complete the type.
 */
#include "protocol/pending_session/pending_message.h"

#include "core/json_fields.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/time/rfc3339.h"

namespace velkor::protocol {

namespace json = platform::json;

namespace {

// content, priority, message_id and queued_at are required; the array form
// holds all ten values.
constexpr json::RecordShape<10> kPendingMessageShape{
    .type_name = "struct PendingMessage",
    .names = {"content", "priority", "message_id", "reply_to_msg", "forwarded_from", "content_type", "media_metadata",
              "rich", "app_id", "queued_at"},
    .required_mask = 0b1000000111,
    .min_elements = 10};

// Both members are required; the index order, recipient then message, is what the lambda in
// PendingMessageRecord::from_json relies on.
constexpr json::RecordShape<2> kPendingMessageRecordShape{
    .type_name = "struct PendingMessageRecord", .names = {"recipient", "message"}, .required_mask = 0b11,
    .min_elements = 2};

std::expected<std::int64_t, json::JsonError> read_queued_at(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto nanos = platform::time::parse_rfc3339(*text)) return *nanos;
  return std::unexpected(json::invalid_value(value, "an RFC 3339 date-time"));
}

// The index is the position in kPendingMessageShape's names, so reordering the names without the
// cases would put values into the wrong members.
std::expected<void, json::JsonError> read_pending_member(PendingMessage& m, std::size_t index,
                                                         const json::Value& value) {
  switch (index) {
    case 0:
      return json::assign(m.content, json::read_string(value));
    case 1:
      return json::assign(m.priority, core::read_priority_name(value));
    case 2:
      return json::assign(m.message_id, core::read_uuid(value));
    case 3:
      return json::assign(m.reply_to_msg, json::read_optional(value, core::read_uuid));
    case 4:
      return json::assign(m.forwarded_from, json::read_optional(value, core::ForwardInfo::deserialize));
    case 5:
      return json::assign(m.content_type, core::read_content_type_name(value));
    case 6:
      return json::assign(m.media_metadata, json::read_optional(value, core::MediaMetadata::deserialize));
    case 7:
      // Unlike the other optional members, this one is not wrapped in read_optional, so a null
      // value is left to RichSendExtras::deserialize to handle.
      return json::assign(m.rich, RichSendExtras::deserialize(value));
    case 8:
      return json::assign(m.app_id, json::read_optional(value, json::read_string));
    // Stands for index 9, queued_at, the last name in the shape.
    default:
      return json::assign(m.queued_at_ns, read_queued_at(value));
  }
}

}  // namespace

// Writes exactly one JSON value and leaves the writer open, so it can follow a key in an enclosing
// object.
void PendingMessage::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("content").string(content);
  out.key("priority").string(core::priority_name(priority));
  out.key("message_id").string(message_id.to_string());
  out.key("reply_to_msg");
  if (reply_to_msg) {
    out.string(reply_to_msg->to_string());
  } else {
    // A missing reply is written as null, whereas the other optional members are left out entirely
    // when empty; the reader accepts both a null and an absent reply_to_msg.
    out.null();
  }
  if (forwarded_from) {
    out.key("forwarded_from");
    forwarded_from->serialize(out);
  }
  out.key("content_type").string(core::content_type_name(content_type));
  if (media_metadata) {
    out.key("media_metadata");
    media_metadata->serialize(out);
  }
  if (rich) {
    out.key("rich");
    rich->serialize(out);
  }
  if (app_id) out.key("app_id").string(*app_id);
  out.key("queued_at").string(platform::time::format_rfc3339(queued_at_ns));
  out.end_object();
}

std::string PendingMessage::to_json() const {
  json::Writer out;
  serialize(out);
  return out.take();
}

// Does not call compute_size, so a caller that needs the size of a restored message has to compute
// it afterwards.
std::expected<PendingMessage, json::JsonError> PendingMessage::deserialize(const json::Value& value) {
  PendingMessage message;
  auto read = json::read_record(value, kPendingMessageShape, [&message](std::size_t index, const json::Value& member) {
    return read_pending_member(message, index, member);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return message;
}

void PendingMessage::compute_size() {
  // The writer cannot fail on these field types; the content's length is
  // the stand-in should that ever change.
  try {
    // Counts the bytes of the whole JSON form, keys and punctuation included, so a message with
    // content "hi" counts far more than 2. The value is a snapshot and goes stale when a member
    // changes.
    size_bytes = to_json().size();
  } catch (const std::exception&) {
    size_bytes = content.size();
  }
}

// Orders by queue time, oldest first, and breaks ties by id so that the result does not depend on
// the order in which messages were loaded. With times 100 and 200 the ids are not looked at; with
// 100 and 100 the lower id comes first.
bool pending_message_restore_order(const PendingMessage& a, const PendingMessage& b) {
  if (a.queued_at_ns != b.queued_at_ns) return a.queued_at_ns < b.queued_at_ns;
  // The lower-case hyphenated text orders exactly as the id's bytes.
  return a.message_id < b.message_id;
}

// Takes the two parts separately, so no PendingMessageRecord has to be built just for writing. The
// key names must match kPendingMessageRecordShape, or from_json cannot read the text back.
std::string pending_message_record_json(std::string_view recipient, const PendingMessage& message) {
  json::Writer out;
  // The chain ends on an open key, and the serialize call that follows must supply its value
  // before the object is closed.
  out.begin_object().key("recipient").string(recipient).key("message");
  message.serialize(out);
  out.end_object();
  return out.take();
}

std::expected<PendingMessageRecord, json::JsonError> PendingMessageRecord::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  PendingMessageRecord record;
  auto read = json::read_record(*parsed, kPendingMessageRecordShape,
                                [&record](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
                                  if (index == 0) return json::assign(record.recipient, json::read_string(member));
                                  // Index 1 is the only other possibility with a two-name shape.
                                  // An error inside the nested message is passed up and fails the
                                  // whole record.
                                  return json::assign(record.message, PendingMessage::deserialize(member));
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

}  // namespace velkor::protocol
