#include "group_mesh/commit_payload.h"

#include "group_mesh/welcome_payload.h"
#include "platform/json/writer.h"

namespace velkor::group_mesh {

namespace json = platform::json;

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
