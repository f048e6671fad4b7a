// Whom a space replicates with, the gate of group replication, interest
// patterns and their declaration.
#include <gtest/gtest.h>

#include "datastore/data_store.h"
#include "sync_fixture.h"

namespace velkor::data_sync {
namespace {

using testing::SyncFixture;

// Any kind other than Peer reads "group", a route to a single member included.
std::string route_text(const std::optional<SyncRoute>& route) {
  if (!route) return "none";
  return route->kind == SyncRoute::Kind::Peer ? "peer" : "group";
}

TEST(ReplicationScope, RouteFollowsTheSpaceNameAndTheOrigin) {
  SyncFixture f;
  f.peer("bob", {1});
  f.peer("carol", {1, 2});
  f.port.groups["team:1"] = {"me", "carol"};
  f.port.groups["session:bob"] = {"me", "bob"};
  struct Case {
    std::string space;
    std::optional<std::string> origin;
    std::string route;
  };
  // A change that came from bob is not sent back to bob, but one that came from "team:1" still
  // goes to him. Dave was never introduced, so his space has no route.
  const std::vector<Case> cases = {
      {"bob", std::nullopt, "peer"},  {"bob", "bob", "none"},          {"bob", "team:1", "peer"},
      {"dave", std::nullopt, "none"}, {"team:1", std::nullopt, "group"}, {"team:1", "carol", "none"},
      {"session:bob", std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_text(f.sync.replication_route(c.space, c.origin)), c.route) << c.space;
  }
  EXPECT_TRUE(f.port.probes.empty());
}

TEST(ReplicationScope, GateProbesUnknownMembersAtEveryDecision) {
  SyncFixture f;
  // Dave is listed but not introduced yet, and that alone keeps the gate shut. He is probed again
  // at each decision, while carol and the local user are not.
  f.port.groups["team:1"] = {"me", "carol", "dave"};
  f.peer("carol", {1, 2});
  EXPECT_EQ(route_text(f.sync.replication_route("team:1", std::nullopt)), "none");
  EXPECT_EQ(route_text(f.sync.replication_route("team:1", std::nullopt)), "none");
  EXPECT_EQ(f.port.probes, (std::vector<std::vector<std::string>>{{"dave"}, {"dave"}}));
  // Level 2 is enough for a group member, even without level 1. With the gate open nobody is
  // probed, so the count stays at two.
  f.peer("dave", {2});
  EXPECT_EQ(route_text(f.sync.replication_route("team:1", std::nullopt)), "group");
  EXPECT_EQ(f.port.probes.size(), 2u);
}

TEST(Interest, PatternsMatchByPrefixOrExactName) {
  // An empty list means no document of that space is wanted, while a space with no entry wants
  // them all.
  SpaceInterest interest{{"s", {"notes-1", "notes-*"}}, {"none", {}}};
  // The star may stand for nothing, so "notes-" matches "notes-*".
  for (const std::string doc : {"notes-1", "notes-2", "notes-"}) EXPECT_TRUE(doc_in_interest(interest, "s", doc));
  for (const std::string doc : {"Notes-1", "note"}) EXPECT_FALSE(doc_in_interest(interest, "s", doc));
  EXPECT_TRUE(doc_in_interest(interest, "other", "x"));
  EXPECT_FALSE(doc_in_interest(interest, "none", "x"));
  EXPECT_TRUE(pattern_matches("*", "anything"));
}

TEST(Interest, DeclarationChecksInOrderAndRefusesBadPatterns) {
  SyncFixture f;
  // Exactly 32 patterns are accepted; the one added next makes 33, and the same list is refused.
  std::vector<std::string> many(32, "d");
  EXPECT_TRUE(f.sync.set_interest("s", many).has_value());
  many.push_back("d");
  struct Case {
    std::string space;
    std::vector<std::string> patterns;
    std::string error;
  };
  const std::string rule = "an interest pattern is a document name with an optional trailing `*`: ";
  // The space after each pattern marks its end in the message, so a longer pattern that merely
  // starts the same would not pass. The first case has a good pattern, so its error can only come
  // from the space name.
  const std::vector<Case> cases = {
      {"a/b", {"x"}, "invalid"},
      {"s", many, "at most 32 interest patterns per space, got 33"},
      {"s", {"ok", ""}, rule + " "},
      {"s", {"**"}, rule + "** "},
      {"s", {"a*b"}, rule + "a*b "},
      {"s", {"a b*"}, rule + "a b* "},
  };
  for (const Case& c : cases) {
    auto declared = f.sync.set_interest(c.space, c.patterns);
    ASSERT_FALSE(declared.has_value());
    EXPECT_NE(declared.error().display().find(c.error), std::string::npos) << declared.error().display();
  }
  // The refused calls left the earlier declaration of 32 in place.
  EXPECT_EQ(f.sync.space_interest().at("s").size(), 32u);

  datastore::testing::DataFixture disabled(false);
  testing::FakeSyncPort port;
  DataSync off(port, disabled.store);
  EXPECT_EQ(off.set_interest("s", {"x"}).error().kind(), protocol::ProtocolError::Kind::DataLayerDisabled);
}

TEST(Interest, OnlyAChangeWhileRunningIsAnnounced) {
  SyncFixture f;
  f.peer("bob", {1, 5});
  // Wanting everything is already the default, so this is no change: nothing is stored and nothing
  // is sent.
  ASSERT_TRUE(f.sync.set_interest("bob", {"*"}).has_value());
  EXPECT_TRUE(f.port.sent.empty());
  EXPECT_FALSE(f.sync.space_interest().contains("bob"));

  ASSERT_TRUE(f.sync.set_interest("bob", {"a-*", "b"}).has_value());
  // Repeating the same list is no change either, so the two calls make one offer.
  ASSERT_TRUE(f.sync.set_interest("bob", {"a-*", "b"}).has_value());
  ASSERT_EQ(f.offers().size(), 1u);
  EXPECT_EQ(f.offers()[0].want, (std::vector<std::string>{"a-*", "b"}));

  // An empty list differs from the one before, so it is announced, and from then on no document of
  // the space is wanted.
  ASSERT_TRUE(f.sync.set_interest("bob", {}).has_value());
  EXPECT_EQ(f.offers().size(), 2u);
  EXPECT_FALSE(f.sync.doc_in_interest("bob", "a-1"));

  // While sync is stopped the declaration still takes effect locally, but no offer goes out.
  f.port.running = false;
  ASSERT_TRUE(f.sync.set_interest("bob", {"c"}).has_value());
  EXPECT_EQ(f.offers().size(), 2u);
  EXPECT_TRUE(f.sync.doc_in_interest("bob", "c"));

  // A wipe forgets the declarations and the offer times.
  f.sync.forget_all();
  EXPECT_TRUE(f.sync.space_interest().empty());
  EXPECT_TRUE(f.sync.last_version_offer().empty());
}

}  // namespace
}  // namespace velkor::data_sync
