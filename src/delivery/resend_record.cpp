/*
 * Writes a ResendRecord into a JSON writer that the caller supplies, and reads one back from a
 * parsed value. Both directions work on a nested object, so the record can sit inside a larger
 * one. Reading goes through a shape table whose indexes read_resend_member maps to fields, and the
 * first error ends it.
 */
#include "delivery/resend_record.h"

#include "core/json_fields.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::delivery {

namespace json = platform::json;

namespace {

// The three low mask bits make plaintext, priority and content_type required. The order of names
// fixes the indexes used below and differs from the order of the struct's fields.
constexpr json::RecordShape<7> kResendRecordShape{
    .type_name = "struct ResendRecord",
    .names = {"plaintext", "priority", "content_type", "reply_to", "extras", "media_metadata", "forwarded_from"},
    .required_mask = 0b0000111,
    .min_elements = 7};

std::expected<void, json::JsonError> read_resend_member(ResendRecord& record, std::size_t index,
                                                        const json::Value& value) {
  switch (index) {
    case 0:
      return json::assign(record.plaintext, json::read_string(value));
    case 1:
      return json::assign(record.priority, core::read_priority_name(value));
    case 2:
      return json::assign(record.content_type, core::read_content_type_name(value));
    case 3:
      return json::assign(record.reply_to, json::read_optional(value, core::read_uuid));
    case 4:
      return json::assign(record.extras, protocol::RichSendExtras::deserialize(value));
    // Unlike its optional neighbours, extras does not pass through read_optional, so a null here
    // is for RichSendExtras::deserialize to judge.
    case 5:
      return json::assign(record.media_metadata, json::read_optional(value, core::MediaMetadata::deserialize));
    default:
      return json::assign(record.forwarded_from, json::read_optional(value, core::ForwardInfo::deserialize));
  }
}

}  // namespace

void ResendRecord::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("plaintext").string(plaintext);
  out.key("priority").string(core::priority_name(priority));
  out.key("content_type").string(core::content_type_name(content_type));
  // reply_to keeps its key and becomes null when unset, while the three parts after it are left
  // out entirely.
  out.key("reply_to");
  if (reply_to) {
    out.string(reply_to->to_string());
  } else {
    out.null();
  }
  if (extras) {
    out.key("extras");
    extras->serialize(out);
  }
  if (media_metadata) {
    out.key("media_metadata");
    media_metadata->serialize(out);
  }
  if (forwarded_from) {
    out.key("forwarded_from");
    forwarded_from->serialize(out);
  }
  out.end_object();
}

std::expected<ResendRecord, json::JsonError> ResendRecord::deserialize(const json::Value& value) {
  // Starts from the struct's defaults, so an optional member missing from the object form simply
  // stays empty. If the read fails, the partly filled record is discarded with this local.
  ResendRecord record;
  auto read = json::read_record(value, kResendRecordShape, [&record](std::size_t index, const json::Value& member) {
    return read_resend_member(record, index, member);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

}  // namespace velkor::delivery
