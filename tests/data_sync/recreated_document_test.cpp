// A document removed and created again under the same name, whose new
// edits reach a member before the removal does: that member merges them
// into its old copy, and once everyone has met every member holds the new
// document alone, without the content the removal took away.
#include <gtest/gtest.h>

#include <set>

#include "group_space_team.h"

namespace velkor::data_sync {
namespace {

using testing::InFlight;
using testing::json_of;
using testing::kTeamSpace;
using testing::meet;
using testing::ReplicaNet;
using testing::Team;
using testing::type;

std::deque<InFlight> take_queue(ReplicaNet& net) { return std::exchange(net.queue, {}); }

void deliver_to(ReplicaNet& net, const std::deque<InFlight>& frames, const std::set<std::string>& to) {
  for (const InFlight& frame : frames) {
    if (to.contains(frame.to)) net.deliver(frame);
  }
}

// Ann removes "d" and creates it again with "new"; the frames of both,
// held back.
struct Recreation {
  std::deque<InFlight> removal;
  std::deque<InFlight> edit;
};
Recreation recreate_with_a_new_edit(ReplicaNet& net) {
  testing::Replica& ann = net.at("ann");
  Recreation out;
  EXPECT_TRUE(ann.store().remove_doc(kTeamSpace, "d").has_value());
  out.removal = take_queue(net);
  EXPECT_TRUE(ann.store().create_doc(kTeamSpace, "d").has_value());
  type(ann, 0, "new");
  out.edit = take_queue(net);
  return out;
}

// Everyone meets three times, past the offer interval each time.
void meet_often(Team& team) {
  for (int round = 0; round < 3; ++round) {
    meet(team.net, team.everyone);
    team.net.advance_secs(31);
  }
}

TEST(RecreatedDocument, NewEditsAheadOfTheRemovalEndTheSameOnEveryMember) {
  struct Case {
    const char* name;
    std::set<std::string> edit_reaches;  // before anyone hears of the removal
    bool removal_arrives;                // or is lost, and only offers tell
  };
  const Case cases[] = {
      {"ben took the new edit; the removal follows", {"ben"}, true},
      {"ben and cat took the new edit; the removal follows", {"ben", "cat"}, true},
      {"ben took the new edit; the removal was lost", {"ben"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    ReplicaNet& net = team.net;
    const Recreation recreation = recreate_with_a_new_edit(net);

    deliver_to(net, recreation.edit, c.edit_reaches);
    ASSERT_NE(json_of(net.at("ben"), kTeamSpace, "d").find("base"), std::string::npos);  // merged into his old copy
    if (c.removal_arrives) deliver_to(net, recreation.removal, team.everyone);
    net.queue.clear();

    meet_often(team);
    for (const std::string id : {"ann", "ben", "cat"}) {
      EXPECT_EQ(json_of(net.at(id), kTeamSpace, "d"), R"({"t":"new"})") << id;
    }
    net.at("ben").restart();
    EXPECT_EQ(json_of(net.at("ben"), kTeamSpace, "d"), R"({"t":"new"})") << "ben after a restart";
    // The old content stays out after later edits too.
    type(net.at("ben"), 3, "!");
    meet(net, team.everyone);
    for (const std::string id : {"ann", "ben", "cat"}) {
      EXPECT_EQ(json_of(net.at(id), kTeamSpace, "d"), R"({"t":"new!"})") << id;
    }
  }
}

// Ben edits his merged copy before the removal reaches him: that change
// builds on the removed content, which lives on through it, and every
// member ends with the same document holding all of it.
TEST(RecreatedDocument, AChangeBuiltOnTheMergedCopyKeepsTheOldContent) {
  Team team;
  ReplicaNet& net = team.net;
  const Recreation recreation = recreate_with_a_new_edit(net);
  deliver_to(net, recreation.edit, {"ben"});
  type(net.at("ben"), 7, "!");
  net.queue.clear();
  deliver_to(net, recreation.removal, team.everyone);

  meet_often(team);
  const std::string merged = json_of(net.at("ben"), kTeamSpace, "d");
  EXPECT_TRUE(merged == R"({"t":"newbase!"})" || merged == R"({"t":"basenew!"})") << merged;
  for (const std::string id : {"ann", "cat"}) EXPECT_EQ(json_of(net.at(id), kTeamSpace, "d"), merged) << id;
}

}  // namespace
}  // namespace velkor::data_sync
