// Version offers: their content per route, their cutting into frames of
// 128 entries, the spacing per key, and forgetting a peer's offer times.
#include <gtest/gtest.h>

#include "datastore/data_store.h"
#include "platform/log/log.h"
#include "sync_fixture.h"

namespace velkor::data_sync {
namespace {

using testing::SyncFixture;

// A name in both `docs` and `gone` counts twice, which matches its weight when offers are cut. An
// offer with no entries gives a 0, while no offer at all gives an empty list.
std::vector<std::size_t> entry_counts(const std::vector<VersionsBody>& offers) {
  std::vector<std::size_t> counts;
  for (const VersionsBody& offer : offers) counts.push_back(offer.docs.size() + offer.gone.size());
  return counts;
}

TEST(VersionOffers, CutsAtOneHundredTwentyEightWeightedEntries) {
  SyncFixture f;
  // Counting from 1000 keeps the numbers at four digits, so name order is also number order: 128
  // names run from d1000 to d1127.
  auto docs_named = [](std::size_t n, std::string prefix) {
    TextMap map;
    for (std::size_t i = 0; i < n; ++i) map.emplace(prefix + std::to_string(1000 + i), "v");
    return map;
  };
  struct Case {
    OfferContent content;
    bool reply;
    std::vector<std::size_t> entries;
    bool partial;
  };
  // 127 plain entries, then one with a version and a floor (weight 2).
  OfferContent heavy{.want = std::nullopt, .docs = docs_named(128, "d"), .gone = {}};
  // d1127 is the last name in order. The 127 before it plus its weight of 2 make 129, over the
  // limit of 128, so the entry moves whole to a second frame and the counts are 127 and 2.
  heavy.gone.emplace("d1127", "f");
  // 300 entries split into 128 + 128 + 44, and each frame of a split offer is marked partial.
  // Exactly 128 still fit one frame that is not partial. Empty content goes out as one empty
  // offer, but as a reply it sends nothing.
  const std::vector<Case> cases = {
      {OfferContent{.want = std::nullopt, .docs = docs_named(300, "d"), .gone = {}}, false, {128, 128, 44}, true},
      {OfferContent{.want = std::nullopt, .docs = docs_named(128, "d"), .gone = {}}, false, {128}, false},
      {heavy, false, {127, 2}, true},
      {OfferContent{}, false, {0}, false},
      {OfferContent{}, true, {}, false},
  };
  for (const Case& c : cases) {
    f.port.sent.clear();
    f.sync.send_version_offers("bob", SyncRoute::peer(), c.content, c.reply, false);
    const std::vector<VersionsBody> offers = f.offers();
    EXPECT_EQ(entry_counts(offers), c.entries);
    for (const VersionsBody& offer : offers) {
      EXPECT_EQ(offer.partial, c.partial);
      EXPECT_EQ(offer.reply, c.reply);
    }
  }
  // The frames go out in name order: the weight-2 entry starts the second.
  f.port.sent.clear();
  f.sync.send_version_offers("bob", SyncRoute::peer(), heavy, false, false);
  const auto offers = f.offers();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].docs.begin()->first, "d1127");
  EXPECT_EQ(offers[1].gone.begin()->first, "d1127");
}

TEST(VersionOffers, ContentFollowsWhatThePeerUnderstands) {
  SyncFixture f;
  f.document("bob", "notes");
  f.document("bob", "old");
  ASSERT_TRUE(f.data.store.remove_doc("bob", "old").has_value());
  // Bob's space now has a live document, a removed one and an interest, so each optional part of
  // an offer has something to carry.
  ASSERT_TRUE(f.sync.set_interest("bob", {"notes-*"}).has_value());
  f.port.groups["team:1"] = {"me", "carol"};
  f.peer("carol", {1, 2});
  f.document("team:1", "plan");
  ASSERT_TRUE(f.data.store.remove_doc("team:1", "plan").has_value());

  struct Case {
    std::set<unsigned> levels;
    bool gone;
    bool want;
  };
  // Level 4 brings the removal floors and level 5 the interest list, independently of each other.
  // The live document is offered in each case.
  for (const Case& c : {Case{{1}, false, false}, Case{{1, 4}, true, false}, Case{{1, 5}, false, true},
                        Case{{1, 4, 5}, true, true}}) {
    f.peer("bob", c.levels);
    f.port.sent.clear();
    f.sync.offer_space_versions("bob", SyncRoute::peer(), "start");
    const auto offers = f.offers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].docs.size(), 1u);
    EXPECT_TRUE(offers[0].docs.contains("notes"));
    EXPECT_EQ(offers[0].gone.contains("old"), c.gone);
    EXPECT_EQ(offers[0].want == std::optional(std::vector<std::string>{"notes-*"}), c.want);
    EXPECT_EQ(f.port.sent[0].road, "peer");
  }
  // Group members always receive the floors.
  f.port.sent.clear();
  // Carol has levels 1 and 2 but not 4, which Bob needed before he was sent floors.
  f.sync.offer_space_versions("team:1", SyncRoute::to_member("carol"), "member_added");
  ASSERT_EQ(f.offers().size(), 1u);
  EXPECT_TRUE(f.offers()[0].docs.empty());
  EXPECT_TRUE(f.offers()[0].gone.contains("plan"));
  EXPECT_EQ(f.port.sent[0].road, "member:carol");
}

TEST(VersionOffers, AreSpacedPerKeyOnTheMonotonicClock) {
  SyncFixture f;
  f.peer("bob", {1});
  // `version_offer_due` also records the time when it answers yes, so it should be asked only when
  // an offer will follow.
  auto contact = [&] {
    if (f.sync.version_offer_due("bob")) f.sync.offer_versions_to_peer("bob", "peer_rediscovered");
  };
  contact();
  // Ten seconds after the first offer is too soon, so the count stays at one.
  f.port.advance_secs(10);
  contact();
  EXPECT_EQ(f.offers().size(), 1u);
  // This makes 31 seconds since the first offer, enough for the next one.
  f.port.advance_secs(21);
  contact();
  EXPECT_EQ(f.offers().size(), 2u);

  // An announcement always sends and restarts the spacing.
  f.port.advance_secs(40);
  f.sync.push_or_offer("bob", std::nullopt, "document_removed");
  EXPECT_EQ(f.offers().size(), 3u);
  // The last contact offer is now 50 seconds old and would no longer hold back a new one. The
  // announcement 10 seconds ago does, which shows that it restarted the spacing.
  f.port.advance_secs(10);
  contact();
  EXPECT_EQ(f.offers().size(), 3u);
}

TEST(VersionOffers, ContactWithAGroupMemberWaitsForAnOpenGate) {
  SyncFixture f;
  f.port.groups["team:1"] = {"me", "carol", "dave"};
  f.peer("carol", {1, 2});
  // Dave has no known levels yet, so nothing is offered even to Carol, who is capable. The probe
  // names just the member still unknown, leaving out the local user and Carol.
  f.sync.offer_versions_on_contact("team:1", "carol", "member_added");
  EXPECT_TRUE(f.port.sent.empty());
  ASSERT_EQ(f.port.probes.size(), 1u);
  EXPECT_EQ(f.port.probes[0], std::vector<std::string>{"dave"});

  // Level 2 alone is enough to open the gate.
  f.peer("dave", {2});
  f.sync.offer_versions_on_contact("team:1", "carol", "member_added");
  // The clock has not moved since Carol's offer, so this contact sends nothing, whatever its
  // reason text. Dave has a key of his own and is not held back, which makes two frames from three
  // calls.
  f.sync.offer_versions_on_contact("team:1", "carol", "peer_rediscovered");
  f.sync.offer_versions_on_contact("team:1", "dave", "peer_rediscovered");
  ASSERT_EQ(f.port.sent.size(), 2u);
  EXPECT_EQ(f.port.sent[0].road, "member:carol");
  EXPECT_EQ(f.port.sent[1].road, "member:dave");
  // The key is the member, a \x01 byte and the group. In such a literal the text after \x01 must
  // not start with a hex digit, or the escape would swallow it.
  EXPECT_TRUE(f.sync.last_version_offer().contains(std::string("carol\x01team:1")));

  // An unreadable roster ends the contact quietly.
  f.sync.offer_versions_on_contact("gone:1", "carol", "member_added");
  EXPECT_EQ(f.port.sent.size(), 2u);
}

TEST(VersionOffers, DroppingAPeerForgetsItsKeysOnly) {
  SyncFixture f;
  // Called for its side effect of recording a time under each key. "P" and "P\x01g:1" belong to
  // the peer. "PX" merely starts with the same letter, and "Q\x01P" has P in the group position,
  // so both must stay.
  for (const std::string key : {"P", "P\x01g:1", "Q\x01P", "PX", "Q"}) f.sync.version_offer_due(key);
  f.peer("P", {1, 2, 3});
  f.sync.drop_peer("P");
  std::vector<std::string> left;
  for (const auto& [key, at] : f.sync.last_version_offer()) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"PX", "Q", "Q\x01P"}));
  // Dropping the peer also has the port forget its capability, which here erases its levels.
  EXPECT_FALSE(f.port.levels.contains("P"));
}

TEST(VersionOffers, UnreadableVersionsAndSendFailuresOnlyLog) {
  // Declared before the fixture, so the list below also proves that building the fixture logs
  // nothing.
  platform::log::ScopedCapture capture;
  SyncFixture f;
  // The versions cannot be read for this name, so it logs that one line and never gets as far as
  // offering.
  f.sync.offer_space_versions("bad/name", SyncRoute::peer(), "start");
  f.port.groups["team:1"] = {"me"};
  // From here each offer logs that it is being made and then that its frame was not sent. The
  // wording of the second line depends on whether the route was the whole group or one member.
  f.port.refuse_group_sends = true;
  f.sync.offer_space_versions("team:1", SyncRoute::group(), "start");
  f.sync.offer_space_versions("team:1", SyncRoute::to_member("x"), "start");
  std::vector<std::string> lines;
  for (const auto& record : capture.sink().records()) lines.push_back(record.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not read document versions", "Offering document versions",
                                             "Group replication frame not sent", "Offering document versions",
                                             "Directed replication frame not sent"}));
  EXPECT_TRUE(f.port.sent.empty());
}

}  // namespace
}  // namespace velkor::data_sync
