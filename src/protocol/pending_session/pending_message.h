// PendingMessage: a direct message parked until its recipient's session is
// confirmed, in memory and in its stored form (PendingMessageRecord, one
// record per message under the message id). Value types, pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/message_priority.h"
#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"
#include "protocol/rich_payload.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::protocol {

inline constexpr std::string_view kPendingMessageCategory = "pending_message_entries";

struct PendingMessage {
  std::string content;  // as the sender typed it, never a sealed or rich body
  core::MessagePriority priority = core::MessagePriority::Medium;
  platform::codec::Uuid message_id;
  std::optional<platform::codec::Uuid> reply_to_msg;
  std::optional<core::ForwardInfo> forwarded_from;
  core::ContentType content_type = core::ContentType::Text;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<RichSendExtras> rich;
  std::optional<std::string> app_id;
  std::int64_t queued_at_ns = 0;  // Unix nanoseconds of the first queueing
  // Not stored: the byte length of the JSON form, what the queue's byte
  // limits count. 0 until compute_size.
  std::uint64_t size_bytes = 0;

  // Keys in field order; "reply_to_msg" null when absent; the four other
  // optional members left out when absent; "queued_at" as RFC 3339 UTC.
  void serialize(platform::json::Writer& out) const;
  std::string to_json() const;
  // The object form (any key order, unknown keys skipped, a repeated key
  // refused, "content_type" defaulting to text) or the array of the ten
  // values. size_bytes is 0.
  static std::expected<PendingMessage, platform::json::JsonError> deserialize(const platform::json::Value& value);

  void compute_size();

  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

// {"recipient":…,"message":{…}}
std::string pending_message_record_json(std::string_view recipient, const PendingMessage& message);

struct PendingMessageRecord {
  std::string recipient;
  PendingMessage message;

  // Object or two-value array, both members required, only white space
  // after the value.
  static std::expected<PendingMessageRecord, platform::json::JsonError> from_json(std::string_view text);
};

}  // namespace velkor::protocol
