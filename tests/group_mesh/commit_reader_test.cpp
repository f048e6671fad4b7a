// The commit payload reader: object and array forms, the exact words of
// commit types and roles, and refusals of repeated, missing, mistyped or
// out-of-range values.
#include <gtest/gtest.h>

#include "group_mesh/commit_payload.h"

namespace velkor::group_mesh {
namespace {

TEST(GroupMeshPayloads, CommitPayloadReaderTable) {
  struct Case {
    std::string_view text;
    bool readable;
  };
  // The object form takes its keys in any order, ignores the unknown x and may omit
  // affected_member. The array form goes by position, so a null must hold the affected member's
  // place, though the places after it may be left off. Commit types and roles are matched in lower
  // case only, 300 does not fit a byte, and text after the closing brace is refused.
  const Case cases[] = {
      {R"({"epoch":1,"ciphertext":"AA==","commit_type":"remove","group_id":"g","x":null})", true},
      {R"(["g","keyupdate","AA==",1,null])", true},
      {R"(["g","add","AA==",1,"b","member",[1],[2,6]])", true},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"AA==","epoch":1,"role":"admin","affected_member":null})", true},
      {R"(["g","add","AA==",1])", false},  // the affected member's place is required in the array
      {R"({"group_id":"g","commit_type":"Add","ciphertext":"AA==","epoch":1})", false},
      {R"({"group_id":"g","commit_type":"update","ciphertext":"AA==","epoch":1})", false},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"AA==","epoch":1,"role":"Admin"})", false},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"AA==","epoch":-1})", false},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"AA=="})", false},
      {R"({"group_id":"g","group_id":"g","commit_type":"add","ciphertext":"AA==","epoch":1})", false},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"AA==","epoch":1,"affected_member_rich":[300]})", false},
      {R"({"group_id":"g","commit_type":"add","ciphertext":"AA==","epoch":1}])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupMlsCommitPayload::parse(c.text).has_value(), c.readable) << c.text;

  GroupMlsCommitPayload written;
  written.group_id = "g";
  written.commit_type = CommitType::Add;
  written.ciphertext = "AA==";
  written.epoch = 4;
  written.affected_member = "b";
  written.role = mls::GroupRole::Admin;
  written.affected_member_data = Bytes{2};
  // Reading back what was written must give an equal payload, with the optional fields set here
  // included.
  EXPECT_EQ(GroupMlsCommitPayload::parse(written.serialize()), written);
  // This name is not the word used in a payload: the reader takes "keyupdate", and refuses
  // capitals, as the "Add" row shows.
  EXPECT_EQ(commit_type_name(CommitType::KeyUpdate), "KeyUpdate");
}

TEST(GroupMeshPayloads, TruncatedAndMutatedCommitPayloadsFailCleanly) {
  GroupMlsCommitPayload written;
  written.group_id = "group:1";
  written.commit_type = CommitType::Remove;
  written.ciphertext = "AAECAwQ=";
  written.epoch = 9;
  written.affected_member = "bob";
  const std::string text = written.serialize();
  // Stops one short of the full text, so each piece, from the empty one on, lacks at least the
  // closing bracket.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(GroupMlsCommitPayload::parse(text.substr(0, cut)).has_value()) << cut;
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string mutated = text;
    // XOR with a nonzero value changes the byte every time. No result is expected, because some
    // changes still leave a readable payload: the g of the group id becomes an equals sign, which
    // is as good a character in a string.
    mutated[at] = static_cast<char>(mutated[at] ^ 0x5A);
    (void)GroupMlsCommitPayload::parse(mutated);  // any answer, never a fault
  }
}

}  // namespace
}  // namespace velkor::group_mesh
