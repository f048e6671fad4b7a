/*
 * Reads and writes a group commit as JSON. parse turns the text into a value, then read_record
 * hands each member to the lambda with its position in kCommitShape, which selects the field to
 * fill; on an error the partly filled payload is dropped. serialize writes the same keys by hand
 * in the same order, and commit_type_text supplies the type words for both directions.
 */
#include "group_mesh/commit_payload.h"

#include "group_mesh/welcome_payload.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::group_mesh {

namespace json = platform::json;

namespace {

// The mask has one bit per name, lowest first, so 0b1111 requires group_id through epoch. The
// order of the names has to match the case numbers in parse. Five elements as the minimum let the
// array form omit the last three of the eight.
constexpr json::RecordShape<8> kCommitShape{
    .type_name = "struct GroupMlsCommitPayload",
    .names = {"group_id", "commit_type", "ciphertext", "epoch", "affected_member", "role", "affected_member_rich",
              "affected_member_data"},
    .required_mask = 0b1111,
    .min_elements = 5};

// Matches against the very words serialize writes, so "add" is accepted and "Add" is an unknown
// variant. A new type has to join this loop and the word list of the error too.
std::expected<CommitType, json::JsonError> read_commit_type(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  for (CommitType type : {CommitType::Add, CommitType::Remove, CommitType::KeyUpdate}) {
    if (*text == commit_type_text(type)) return type;
  }
  return std::unexpected(json::unknown_variant(*text, {"add", "remove", "keyupdate"}));
}

}  // namespace

std::string_view commit_type_name(CommitType type) {
  switch (type) {
    case CommitType::Add:
      return "Add";
    case CommitType::Remove:
      return "Remove";
    case CommitType::KeyUpdate:
      return "KeyUpdate";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; without it the
  // function would run off its end.
  return "KeyUpdate";
}

std::expected<GroupMlsCommitPayload, json::JsonError> GroupMlsCommitPayload::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupMlsCommitPayload payload;
  auto read = json::read_record(
      *value, kCommitShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(payload.group_id, json::read_string(member));
          case 1:
            return json::assign(payload.commit_type, read_commit_type(member));
          case 2:
            return json::assign(payload.ciphertext, json::read_string(member));
          case 3:
            return json::assign(payload.epoch, json::read_u64(member));
          case 4:
            return json::assign(payload.affected_member, json::read_optional(member, json::read_string));
          case 5:
            return json::assign(payload.role, json::read_optional(member, read_role_text));
          case 6:
            return json::assign(payload.affected_member_rich, json::read_optional(member, read_version_list));
          // Stands for position 7, the last name in the shape, and ensures that the lambda returns
          // on every path.
          default:
            return json::assign(payload.affected_member_data, json::read_optional(member, read_version_list));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

std::string_view commit_type_text(CommitType type) {
  switch (type) {
    case CommitType::Add:
      return "add";
    case CommitType::Remove:
      return "remove";
    case CommitType::KeyUpdate:
      return "keyupdate";
  }
  return "keyupdate";
}

std::string GroupMlsCommitPayload::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("commit_type").string(commit_type_text(commit_type));
  out.key("ciphertext").string(ciphertext);
  out.key("epoch").u64(epoch);
  // Presence decides, not content: an empty string that is present is still written.
  if (affected_member) out.key("affected_member").string(*affected_member);
  if (role) out.key("role").string(mls::group_role_name(*role));
  if (affected_member_rich) {
    out.key("affected_member_rich");
    write_version_list(out, *affected_member_rich);
  }
  if (affected_member_data) {
    out.key("affected_member_data");
    write_version_list(out, *affected_member_data);
  }
  out.end_object();
  return out.take();
}

}  // namespace velkor::group_mesh
