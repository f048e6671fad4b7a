// ReplyContext: what a reply quotes, and its JSON form (object or
// positional array of two to five values). Value type; the functions are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::core {

struct ReplyContext {
  std::string sender;
  std::string text;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> reply_media_label;
  std::optional<std::string> reply_content_type;  // free text, not a ContentType

  // Appends the compact object: "sender", "text", then the present
  // optional members (never null).
  void serialize(platform::json::Writer& out) const;

  // Object or array form; `sender` must pass check_user_id.
  static std::expected<ReplyContext, platform::json::JsonError> deserialize(const platform::json::Value& value);

  // One record as a text of its own (null refused, only white space around).
  std::string to_json_text() const;
  static std::expected<ReplyContext, platform::json::JsonError> from_json_text(std::string_view text);

  friend bool operator==(const ReplyContext&, const ReplyContext&) = default;
};

}  // namespace velkor::core
