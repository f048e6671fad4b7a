/*
 * Converts a WelcomeMessage to and from JSON. Writing emits the members one by one in a fixed
 * order; reading parses the text and lets a shape table route each field to its member. A record
 * is returned only if every field was read, so callers never see a half-filled one.
 */
#include "mls/manager/welcome_message.h"

#include "mls/manager/json_bytes.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::mls {

namespace json = platform::json;

namespace {

// Bits count from the right by position: 0b10111 leaves out bit 3, so group_name may be missing
// and the other four may not. The positions are also the case numbers in from_json.
const json::RecordShape<5> kWelcomeShape{
    "struct WelcomeMessage", {"group_id", "welcome_data", "inviter_id", "group_name", "timestamp_ms"}, 0b10111, 5};

}  // namespace

std::string WelcomeMessage::to_json() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("welcome_data");
  write_byte_array(out, welcome_data);
  out.key("inviter_id").string(inviter_id);
  out.key("group_name");
  // The key is written even without a name, as null, which read_optional accepts on the way back.
  if (group_name) {
    out.string(*group_name);
  } else {
    out.null();
  }
  out.key("timestamp_ms").u64(timestamp_ms);
  out.end_object();
  return out.take();
}

std::expected<WelcomeMessage, json::JsonError> WelcomeMessage::from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  WelcomeMessage w;
  auto read = json::read_record(*value, kWelcomeShape, [&w](std::size_t index, const json::Value& field) {
    switch (index) {
      case 0:
        return json::assign(w.group_id, json::read_string(field));
      case 1:
        return json::assign(w.welcome_data, read_byte_array(field));
      case 2:
        return json::assign(w.inviter_id, json::read_string(field));
      case 3:
        return json::assign(w.group_name, json::read_optional(field, json::read_string));
      default:
        return json::assign(w.timestamp_ms, json::read_u64(field));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return w;
}

}  // namespace velkor::mls
