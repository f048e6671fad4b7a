// Removal floors in a group space: a document that lives on through a
// change that outlived its removal ends the same on every member, and a
// document created again under a removed name takes no stale content.
#include <gtest/gtest.h>

#include "engine/support/logged_count.h"
#include "platform/log/log.h"
#include "group_space_team.h"

namespace velkor::data_sync {
namespace {

using engine::testing::logged_count;
using testing::json_of;
using testing::meet;
using testing::pump_among;
using testing::ReplicaNet;
using testing::Team;
using testing::type;

constexpr std::string_view kSpace = testing::kTeamSpace;

// Ben's edit reaches only Cat, Ann's only Ben, then Ann removes the
// document; Cat's copy outlives the removal and brings it back to Ann.
// From then on the content the floor covers (Ann's own edit, still at Ben)
// belongs to a living document and reaches every member.
TEST(RemovalFloor, DocumentThatLivedOnEndsTheSameOnEveryMember) {
  Team team;
  ReplicaNet& net = team.net;
  for (const std::string id : {"ann", "ben", "cat"}) ASSERT_EQ(json_of(net.at(id), kSpace, "d"), R"({"t":"base"})");
  type(net.at("ben"), 4, "-B");
  pump_among(net, {"ben", "cat"});
  type(net.at("ann"), 0, "A-");
  pump_among(net, {"ann", "ben"});
  ASSERT_TRUE(net.at("ann").store().remove_doc(kSpace, "d").has_value());
  net.queue.clear();  // nobody hears of the removal yet
  ASSERT_EQ(json_of(net.at("ben"), kSpace, "d"), R"({"t":"A-base-B"})");
  ASSERT_EQ(json_of(net.at("cat"), kSpace, "d"), R"({"t":"base-B"})");

  meet(net, {"ann", "cat"});
  ASSERT_EQ(json_of(net.at("ann"), kSpace, "d"), R"({"t":"base-B"})");

  platform::log::ScopedCapture capture;
  for (int round = 0; round < 3; ++round) {
    meet(net, team.everyone);
    net.advance_secs(31);
  }
  for (const std::string id : {"ann", "ben", "cat"}) {
    EXPECT_EQ(json_of(net.at(id), kSpace, "d"), R"({"t":"A-base-B"})") << id;
  }
  EXPECT_EQ(logged_count(capture.sink(), "Refusing a blob that carries only content a removal covers"), 0u);
  // Settled: the next meeting moves no content.
  capture.sink().clear();
  meet(net, team.everyone);
  EXPECT_EQ(logged_count(capture.sink(), "Applied a remote change"), 0u);
}

// Ann removes the document and creates it again; Ben never heard of the
// removal and takes a late delta of Ann's old edit. No old content enters
// the new document, before or after Ann edits it: not that delta, nor Ben's
// catch-ups. Ben's and Cat's stale copies give way to it (an empty one,
// which the floor covers, is not offered on).
TEST(RemovalFloor, DocumentCreatedAgainTakesNoStaleContent) {
  for (const bool edited_again : {false, true}) {
    SCOPED_TRACE(edited_again ? "edited after creation" : "empty after creation");
    Team team;
    ReplicaNet& net = team.net;
    testing::Replica& ann = net.at("ann");
    type(ann, 4, "-old");
    ASSERT_FALSE(net.queue.empty());
    const testing::InFlight late = net.queue.front();  // Ann's "-old" on its way to Ben
    net.queue.clear();
    ASSERT_TRUE(ann.store().remove_doc(kSpace, "d").has_value());
    ASSERT_TRUE(ann.store().create_doc(kSpace, "d").has_value());
    if (edited_again) type(ann, 0, "new");
    net.queue.clear();
    const std::string fresh = edited_again ? R"({"t":"new"})" : "{}";

    platform::log::ScopedCapture capture;
    net.deliver(late);  // Ben takes the old edit: he never heard of the removal
    ASSERT_EQ(json_of(net.at("ben"), kSpace, "d"), R"({"t":"base-old"})");
    testing::InFlight echoed = late;  // the same old edit, now reaching Ann
    echoed.from = "ben";
    echoed.to = "ann";
    echoed.route = SyncRoute::to_member("ben");
    net.deliver(echoed);
    EXPECT_EQ(json_of(ann, kSpace, "d"), fresh);
    // Ann asks Ben for a gap (an offer without floors): his catch-up is old content.
    ann.sync().ask_for_gap(kSpace, SyncRoute::to_member("ben"), "d");
    pump_among(net, {"ann", "ben"});
    EXPECT_EQ(json_of(ann, kSpace, "d"), fresh);
    EXPECT_EQ(logged_count(capture.sink(), "Refusing a blob that carries only content a removal covers"), 2u);

    for (int round = 0; round < 2; ++round) meet(net, team.everyone);
    EXPECT_EQ(json_of(ann, kSpace, "d"), fresh);
    const std::string others =
        edited_again ? fresh : "error: document team:1/d was removed; create it again to reuse the name";
    for (const std::string id : {"ben", "cat"}) EXPECT_EQ(json_of(net.at(id), kSpace, "d"), others) << id;
  }
}

}  // namespace
}  // namespace velkor::data_sync
