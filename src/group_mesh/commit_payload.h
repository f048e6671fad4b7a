// GroupMlsCommitPayload: the JSON after "__GRP_MLS_COMMIT__", one MLS
// commit with the change it claims (kind, affected member, role and that
// member's capability versions). Value type; the writer is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mls/manager/group_metadata.h"
#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::group_mesh {

inline constexpr std::string_view kGroupCommitPrefix = "__GRP_MLS_COMMIT__";

enum class CommitType : std::uint8_t { Add = 0, Remove = 1, KeyUpdate = 2 };

// "add", "remove", "keyupdate": the payload's words.
std::string_view commit_type_text(CommitType type);
// "Add", "Remove", "KeyUpdate": the names in log lines.
std::string_view commit_type_name(CommitType type);

struct GroupMlsCommitPayload {
  std::string group_id;
  CommitType commit_type = CommitType::Add;
  std::string ciphertext;  // standard padded base64
  std::uint64_t epoch = 0;
  std::optional<std::string> affected_member;
  std::optional<mls::GroupRole> role;
  std::optional<Bytes> affected_member_rich;
  std::optional<Bytes> affected_member_data;

  // Compact, keys in field order, absent ones left out (never null).
  std::string serialize() const;
  // Any key order, unknown keys ignored, a repeated key refused, the
  // commit types and roles only as written; or the values as an array of
  // which the last three may be left out. null reads as absent.
  static std::expected<GroupMlsCommitPayload, platform::json::JsonError> parse(std::string_view text);

  friend bool operator==(const GroupMlsCommitPayload&, const GroupMlsCommitPayload&) = default;
};

}  // namespace velkor::group_mesh
