// MediaRichExtras: the optional extras of a media message (caption, reply
// reference, reply context, forward provenance) and their JSON form.
// Value type; the functions are pure and thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/forward_info.h"
#include "core/reply_context.h"
#include "platform/json/json_error.h"

namespace velkor::core {

struct MediaRichExtras {
  std::optional<std::string> caption;
  std::optional<std::string> reply_to_msg;  // UUID text, carried unchecked
  std::optional<ReplyContext> reply_context;
  std::optional<ForwardInfo> forward_info;

  bool empty() const { return !caption && !reply_to_msg && !reply_context && !forward_info; }

  // Compact object of the present fields in field order; "{}" when empty.
  std::string to_json() const;

  // An object (every member optional, null = absent) or an array of exactly
  // four values by position.
  static std::expected<MediaRichExtras, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const MediaRichExtras&, const MediaRichExtras&) = default;
};

}  // namespace velkor::core
