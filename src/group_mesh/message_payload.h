// GroupMlsMessagePayload: the JSON after "__GRP_MLS_MSG__", one MLS
// ciphertext of a group as one member's copy carries it. Value type; the
// reader and writer are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/forward_info.h"
#include "platform/json/json_error.h"

namespace velkor::group_mesh {

inline constexpr std::string_view kGroupMessagePrefix = "__GRP_MLS_MSG__";

struct GroupMlsMessagePayload {
  std::string group_id;
  std::string ciphertext;  // standard padded base64
  std::uint64_t epoch = 0;
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<std::string> message_id;  // set only on a relay broadcast's per-member copy

  // Compact, keys in field order, absent ones left out.
  std::string serialize() const;
  // Any key order, unknown keys ignored, a repeated key refused; or the six
  // values as an array of which the first three are required.
  static std::expected<GroupMlsMessagePayload, platform::json::JsonError> parse(std::string_view text);

  friend bool operator==(const GroupMlsMessagePayload&, const GroupMlsMessagePayload&) = default;
};

}  // namespace velkor::group_mesh
