// ForwardInfo: where a forwarded message came from, and its JSON form
// (object or positional array of four values). Value type; the functions
// are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::core {

struct ForwardInfo {
  std::string original_sender;
  platform::codec::Uuid original_message_id;
  std::int64_t original_timestamp = 0;
  std::uint32_t forward_count = 0;

  // Appends the compact object with all four members.
  void serialize(platform::json::Writer& out) const;

  // Object or array form; `original_sender` must pass check_user_id.
  static std::expected<ForwardInfo, platform::json::JsonError> deserialize(const platform::json::Value& value);

  // One record as a text of its own (null refused, only white space around).
  std::string to_json_text() const;
  static std::expected<ForwardInfo, platform::json::JsonError> from_json_text(std::string_view text);

  friend bool operator==(const ForwardInfo&, const ForwardInfo&) = default;
};

}  // namespace velkor::core
