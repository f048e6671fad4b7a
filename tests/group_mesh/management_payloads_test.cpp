// The notices members exchange to manage a group, and the removal notice:
// exact written forms, and the readers' object and array forms and
// refusals (role words only as written).
#include <gtest/gtest.h>

#include "group_mesh/management_payloads.h"
#include "group_mesh/relay_notice_payloads.h"

namespace velkor::group_mesh {
namespace {

using mls::GroupRole;

// Checks the role change, rename, leave and removal notices in both directions: serialize()
// against exact text, then parse() on that text against the starting value. Tables of hand-written
// texts then give the role change, rename and leave readers key orders, array forms and malformed
// input. The rename and leave readers share one table, so each is also shown the other's texts.
TEST(GroupManagePayloads, WritersAreCompactWithKeysInOrder) {
  const GroupRoleChangePayload role{
      .group_id = "group:1", .target_user_id = "bob", .new_role = GroupRole::Admin, .changed_by = "alice"};
  EXPECT_EQ(role.serialize(), R"({"group_id":"group:1","target_user_id":"bob","new_role":"admin","changed_by":"alice"})");
  // The spaces at both ends and the inner quotes test that the name is not trimmed and that quotes
  // are escaped. The expected text is a raw string, so its backslashes are really part of the
  // output.
  const GroupRenamePayload rename{.group_id = "group:1", .new_name = " Crew \"2\" ", .renamed_by = "alice"};
  EXPECT_EQ(rename.serialize(), R"({"group_id":"group:1","new_name":" Crew \"2\" ","renamed_by":"alice"})");
  // Stamps a copy, so that rename stays without a time and both forms go through the round trip.
  // An unset time writes no key.
  GroupRenamePayload stamped = rename;
  stamped.renamed_at_ms = 1'700'000'000'000;
  EXPECT_EQ(stamped.serialize(),
            R"({"group_id":"group:1","new_name":" Crew \"2\" ","renamed_by":"alice","renamed_at_ms":1700000000000})");
  EXPECT_EQ(GroupRenamePayload::parse(stamped.serialize()), stamped);
  const GroupMlsLeavePayload leave{.group_id = "group:1", .leaving_member = "dave"};
  // serialize() gives the JSON alone and the prefix is joined on here. The round trips below hand
  // parse() the text without it.
  EXPECT_EQ(std::string(kGroupLeavePrefix) + leave.serialize(),
            R"(__GRP_MLS_LEAVE__{"group_id":"group:1","leaving_member":"dave"})");
  const GroupMemberRemovedPayload removed{.group_id = "G", .user_id = "M", .removed_by = "A"};
  EXPECT_EQ(std::string(kGroupMemberRemovedPrefix) + removed.serialize(),
            R"(__GROUP_MEMBER_REMOVED__{"group_id":"G","user_id":"M","removed_by":"A"})");
  EXPECT_EQ(GroupRoleChangePayload::parse(role.serialize()), role);
  EXPECT_EQ(GroupRenamePayload::parse(rename.serialize()), rename);
  EXPECT_EQ(GroupMlsLeavePayload::parse(leave.serialize()), leave);
  EXPECT_EQ(GroupMemberRemovedPayload::parse(removed.serialize()), removed);
}

TEST(GroupManagePayloads, RoleChangeReaderTable) {
  // The readable rows differ in key order, form and outer spaces, yet all must read as this one
  // value.
  const GroupRoleChangePayload expected{
      .group_id = "g", .target_user_id = "t", .new_role = GroupRole::Member, .changed_by = "c"};
  struct Case {
    std::string_view text;
    bool readable;
  };
  // Spaces around the object are accepted but any other trailing text is not. "Member" fails on
  // its capital letter and "owner" is not a role word the reader knows. The array form has no
  // optional place here, so three elements are too few.
  const Case cases[] = {
      {R"({"changed_by":"c","v":2,"new_role":"member","target_user_id":"t","group_id":"g"})", true},
      {R"(["g","t","member","c"])", true},
      {R"( {"group_id":"g","target_user_id":"t","new_role":"member","changed_by":"c"} )", true},
      {R"({"group_id":"g","target_user_id":"t","new_role":"Member","changed_by":"c"})", false},
      {R"({"group_id":"g","target_user_id":"t","new_role":"owner","changed_by":"c"})", false},
      {R"({"group_id":"g","target_user_id":"t","new_role":"member"})", false},
      {R"({"group_id":"g","group_id":"g","target_user_id":"t","new_role":"member","changed_by":"c"})", false},
      {R"({"group_id":"g","target_user_id":"t","new_role":"member","changed_by":"c"}x)", false},
      {R"(["g","t","member"])", false},
  };
  for (const Case& c : cases) {
    auto read = GroupRoleChangePayload::parse(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
    if (read) {
      EXPECT_EQ(*read, expected) << c.text;
    }
  }
}

TEST(GroupManagePayloads, RenameAndLeaveReadersTable) {
  // Two verdicts per text, because a text meant for one notice must not be readable as the other.
  struct Case {
    std::string_view text;
    bool rename_readable;
    bool leave_readable;
  };
  // Array length separates the two forms: ["g","d"] is too short for a rename, and ["g","n","a"]
  // is too long for a leave. An empty new_name is readable but a null one is not. For
  // renamed_at_ms null counts as unset, while -1 or a quoted number makes the whole rename
  // unreadable instead of just dropping the time.
  const Case cases[] = {
      {R"({"group_id":"g","new_name":"","renamed_by":"a"})", true, false},
      {R"(["g","n","a"])", true, false},
      {R"({"group_id":"g","leaving_member":"d","extra":{}})", false, true},
      {R"(["g","d"])", false, true},
      {R"({"group_id":"g","leaving_member":"d","leaving_member":"d"})", false, false},
      {R"({"group_id":"g","leaving_member":7})", false, false},
      {R"({"group_id":"g","new_name":null,"renamed_by":"a"})", false, false},
      {R"(["g","n","a",1700000000000])", true, false},
      {R"({"group_id":"g","new_name":"n","renamed_by":"a","renamed_at_ms":null})", true, false},
      {R"({"group_id":"g","new_name":"n","renamed_by":"a","renamed_at_ms":-1})", false, false},
      {R"({"group_id":"g","new_name":"n","renamed_by":"a","renamed_at_ms":"1"})", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GroupRenamePayload::parse(c.text).has_value(), c.rename_readable) << c.text;
    EXPECT_EQ(GroupMlsLeavePayload::parse(c.text).has_value(), c.leave_readable) << c.text;
  }
}

}  // namespace
}  // namespace velkor::group_mesh
