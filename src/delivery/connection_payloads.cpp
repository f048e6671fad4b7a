/*
 * Builds the text of a connection request and of its acceptance. Each builder fills a JSON writer,
 * closes the object and puts the reserved prefix in front of the finished text. Both share one
 * helper for the optional key package, so its array form is the same in either message.
 */
#include "delivery/connection_payloads.h"

#include "platform/json/writer.h"
#include "protocol/reserved_prefixes.h"

namespace velkor::delivery {

namespace {

void write_key_package(platform::json::Writer& out, std::optional<ByteView> key_package) {
  if (!key_package) return;
  out.key("key_package").begin_array();
  // Bytes go out as decimal numbers, so 0x01 0xFF becomes [1,255]. A package that is present but
  // empty still writes [], unlike an absent one.
  for (const std::uint8_t byte : *key_package) out.u64(byte);
  out.end_array();
}

}  // namespace

std::string connection_request_content(std::string_view sender_name, std::int64_t timestamp_ms,
                                       std::optional<ByteView> key_package,
                                       std::optional<std::string_view> initial_message) {
  platform::json::Writer out;
  out.begin_object();
  out.key("sender_name").string(sender_name);
  out.key("timestamp_ms").i64(timestamp_ms);
  write_key_package(out, key_package);
  // Presence decides, not length: an empty text is still written as a member.
  if (initial_message) out.key("initial_message").string(*initial_message);
  out.end_object();
  return std::string(protocol::kConnectionRequestPrefix) + out.text();
}

std::string connection_accepted_content(std::string_view accepted_by_name, std::int64_t timestamp_ms,
                                        std::optional<ByteView> key_package) {
  platform::json::Writer out;
  out.begin_object();
  out.key("accepted_by_name").string(accepted_by_name);
  out.key("timestamp_ms").i64(timestamp_ms);
  write_key_package(out, key_package);
  out.end_object();
  return std::string(protocol::kConnectionAcceptedPrefix) + out.text();
}

}  // namespace velkor::delivery
