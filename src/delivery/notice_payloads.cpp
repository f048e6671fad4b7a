/*
 * Builds the text of typing, presence and read-receipt notices. Each builder writes its members
 * into a local JSON writer, closes the object and hands the writer to a shared helper that joins
 * prefix and payload.
 */
#include "delivery/notice_payloads.h"

#include "platform/json/writer.h"
#include "protocol/reserved_prefixes.h"

namespace velkor::delivery {

namespace {

// Reads the writer's text as it stands, so the caller has to close the object first.
std::string with_prefix(std::string_view prefix, const platform::json::Writer& payload) {
  std::string content(prefix);
  content += payload.text();
  return content;
}

}  // namespace

std::string typing_indicator_content(std::string_view conversation_id, bool is_typing, std::int64_t timestamp_ms) {
  platform::json::Writer out;
  out.begin_object();
  out.key("conversation_id").string(conversation_id);
  out.key("is_typing").boolean(is_typing);
  out.key("timestamp_ms").i64(timestamp_ms);
  out.end_object();
  return with_prefix(protocol::kTypingPrefix, out);
}

std::string presence_update_content(protocol::PresenceStatus status, std::int64_t timestamp_ms) {
  platform::json::Writer out;
  out.begin_object();
  // The status travels as the text code_spelling gives it, not as the enum's number.
  out.key("status").string(protocol::code_spelling(status));
  out.key("timestamp_ms").i64(timestamp_ms);
  out.end_object();
  return with_prefix(protocol::kPresencePrefix, out);
}

std::string read_receipt_content(std::span<const std::string> message_ids, std::int64_t timestamp_ms) {
  platform::json::Writer out;
  out.begin_object();
  out.key("message_ids").begin_array();
  // Nothing is sorted or filtered: a repeated id appears twice, and an empty span writes an empty
  // array.
  for (const std::string& id : message_ids) out.string(id);
  out.end_array();
  out.key("timestamp_ms").i64(timestamp_ms);
  out.end_object();
  return with_prefix(protocol::kReadReceiptPrefix, out);
}

}  // namespace velkor::delivery
