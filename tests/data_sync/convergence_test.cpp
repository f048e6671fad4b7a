// Replicas converge: concurrent edits of every container kind in a
// one-to-one space and in a group space, a seeded run with shuffled,
// duplicated and late frames, restarts and interest changes, and a late
// peer that needs a snapshot carried over the media path.
#include <gtest/gtest.h>

#include <random>

#include "replica_net.h"

namespace velkor::data_sync {
namespace {

using datastore::DataValue;
using testing::json_of;
using testing::ReplicaNet;

// The tag is also the map key, so concurrent edits add keys rather than overwrite one another,
// while the text inserts all compete for position 0. The flush commits the four edits together and
// queues them for the peers. An ASSERT failing in here leaves this helper but not the calling
// test.
void edit_every_kind(testing::Replica& r, std::string_view space, std::string_view doc, const std::string& tag) {
  ASSERT_TRUE(r.store().map_set(space, doc, "m", tag, DataValue::text(tag)).has_value());
  ASSERT_TRUE(r.store().list_push(space, doc, "l", DataValue::text(tag)).has_value());
  ASSERT_TRUE(r.store().text_insert(space, doc, "t", 0, tag).has_value());
  ASSERT_TRUE(r.store().counter_increment(space, doc, "c", 1).has_value());
  ASSERT_TRUE(r.store().flush_document(space, doc).has_value());
}

// Offers from everyone to everyone, then delivery until quiet.
void exchange_offers(ReplicaNet& net, const std::vector<std::string>& ids, const std::string& group) {
  // Both directions are offered, so a gap on either side of a pair comes to light. The offers pile
  // up in the queue and are delivered together by the pump at the end.
  for (const std::string& a : ids) {
    for (const std::string& b : ids) {
      if (a != b) net.at(a).sync().offer_versions_to_peer(b, "start");
    }
    // An empty group name leaves out the group offer; the one-to-one offers are made either way.
    if (!group.empty()) net.at(a).sync().offer_space_versions(group, SyncRoute::group(), "start");
  }
  net.pump();
}

TEST(Convergence, OneToOneAndGroupSpacesAfterConcurrentEdits) {
  ReplicaNet net;
  for (const std::string id : {"ann", "ben", "cat"}) net.add(id);
  net.group("team:1", {"ann", "ben", "cat"});

  // One-to-one: both sides edit the same document before anything moves.
  edit_every_kind(net.at("ann"), "ben", "notes", "a");
  // Each side names a one-to-one space after the other, so "ann" at ben is the same space as "ben"
  // at ann.
  edit_every_kind(net.at("ben"), "ann", "notes", "b");
  // Group: all three edit, two documents.
  edit_every_kind(net.at("ann"), "team:1", "plan", "a");
  edit_every_kind(net.at("ben"), "team:1", "plan", "b");
  edit_every_kind(net.at("cat"), "team:1", "plan", "c");
  // Cat alone touches this document, so the others can hold it only by receiving it.
  edit_every_kind(net.at("cat"), "team:1", "list", "c");
  // The first delivery in this test: up to here no replica has seen another's edits, which makes
  // them concurrent.
  net.pump();

  EXPECT_EQ(json_of(net.at("ann"), "ben", "notes"), json_of(net.at("ben"), "ann", "notes"));
  // Ann's value is the yardstick for both others. Equality alone would also hold if edits were
  // lost everywhere, so the next checks look for content.
  const std::string plan = json_of(net.at("ann"), "team:1", "plan");
  EXPECT_EQ(plan, json_of(net.at("ben"), "team:1", "plan"));
  EXPECT_EQ(plan, json_of(net.at("cat"), "team:1", "plan"));
  // Three increments of 1 must add up rather than overwrite; the counter prints as a
  // floating-point number.
  EXPECT_NE(plan.find(R"("c":3.0)"), std::string::npos) << plan;
  EXPECT_NE(plan.find(R"("m":{"a":"a","b":"b","c":"c"})"), std::string::npos) << plan;
  EXPECT_EQ(json_of(net.at("ann"), "team:1", "list"), json_of(net.at("cat"), "team:1", "list"));

  // Nothing goes back to where it came from: a quiet net stays quiet.
  net.pump();
  EXPECT_TRUE(net.queue.empty());
}

TEST(Convergence, LatePeerGetsASnapshotOverTheMediaPathOrTheGroupRaisesUnsyncable) {
  ReplicaNet net;
  net.add("ann");
  net.add("ben");
  net.add("cat");
  net.group("team:1", {"ann", "cat"});
  // Incompressible text: a snapshot well over one frame.
  std::mt19937 rng(7);
  std::string big;
  // A random letter out of 26 carries about 4.7 bits, so 60,000 of them hold some 35,000 bytes
  // however well they are packed, more than the 32768 a frame's blob may have.
  for (int i = 0; i < 60'000; ++i) big.push_back(static_cast<char>('a' + rng() % 26));
  for (const std::string space : {"ben", "team:1"}) {
    ASSERT_TRUE(net.at("ann").store().text_insert(space, "big", "t", 0, big).has_value());
    ASSERT_TRUE(net.at("ann").store().flush_document(space, "big").has_value());
  }
  net.queue.clear();  // ben and cat were away

  // Ben offers what he has, which lacks the document, and ann's answer has to be a snapshot too
  // big for a frame. It crosses as a single transfer.
  net.at("ben").sync().offer_versions_to_peer("ann", "start");
  net.pump();
  EXPECT_EQ(net.transfers_done.size(), 1u);
  EXPECT_EQ(json_of(net.at("ben"), "ann", "big"), json_of(net.at("ann"), "ben", "big"));

  net.at("cat").sync().offer_space_versions("team:1", SyncRoute::group(), "start");
  net.pump();
  // back() on an empty vector is undefined, so the empty case yields null and fails the assertion
  // below instead.
  const auto* unsyncable = net.at("ann").events.empty() ? nullptr
                               : net.at("ann").events.back().get_if<protocol::ProtocolEvent::DataDocUnsyncable>();
  ASSERT_NE(unsyncable, nullptr);
  EXPECT_EQ(unsyncable->reason, "group_space_has_no_media_path");
  EXPECT_EQ(unsyncable->space_id, "team:1");
}

TEST(Convergence, SeededRunWithUnrulyDeliveryRestartsAndInterest) {
  // Fixed seeds make a failing run repeatable, and the trace names the seed. The standard does not
  // fix how uniform_int_distribution draws, so another standard library may take different steps.
  for (const std::uint32_t seed : {11u, 2024u, 90210u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ReplicaNet net;
    const std::vector<std::string> ids = {"ann", "ben", "cat"};
    for (const std::string& id : ids) net.add(id);
    net.group("g:1", ids);
    // "notes-x" falls outside the narrower interest "d*" while d1 and d2 match it, so an interest
    // change really does cut off a document.
    const std::vector<std::string> docs = {"d1", "d2", "notes-x"};
    // Gives an index from 0 to n - 1; n must be at least 1, since 0 would wrap around. Adding or
    // moving a draw changes every later step of the run.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int step = 0; step < 60; ++step) {
      testing::Replica& r = net.at(ids[pick(ids.size())]);
      const std::string doc = docs[pick(docs.size())];
      const std::string tag = std::to_string(step);
      switch (pick(6)) {
        case 0:
          (void)r.store().map_set("g:1", doc, "m", tag, DataValue::text(tag));
          break;
        case 1:
          (void)r.store().list_push("g:1", doc, "l", DataValue::text(tag));
          break;
        case 2:
          (void)r.store().text_insert("g:1", doc, "t", 0, tag);
          break;
        case 3:
          (void)r.store().counter_increment("g:1", doc, "c", 1);
          break;
        case 4:
          // A restart forgets what was not flushed.
          (void)r.store().flush_all_documents();
          r.restart();
          break;
        case 5:
          (void)r.sync().set_interest("g:1", pick(2) == 0 ? std::vector<std::string>{"*"}
                                                          : std::vector<std::string>{"d*"});
          break;
      }
      // Flushing about one step in three lets several edits gather in one commit, and delivering
      // about one step in four lets frames pile up to be shuffled.
      if (pick(3) == 0) (void)r.store().flush_all_documents();
      if (pick(4) == 0) net.pump_unruly(rng);
      if (pick(5) == 0) net.advance_secs(4);
    }
    // Before comparing, unflushed edits must be committed and every replica must want every
    // document again; otherwise one still on "d*" could lack changes to "notes-x".
    for (const std::string& id : ids) {
      (void)net.at(id).store().flush_all_documents();
      (void)net.at(id).sync().set_interest("g:1", {"*"});
    }
    net.pump_unruly(rng);
    exchange_offers(net, ids, "g:1");
    // The second round starts from what the first one delivered, so changes that a replica has
    // just gained are offered on as well.
    exchange_offers(net, ids, "g:1");
    for (const std::string& doc : docs) {
      const std::string first = json_of(net.at("ann"), "g:1", doc);
      for (const std::string& id : ids) EXPECT_EQ(json_of(net.at(id), "g:1", doc), first) << doc << " at " << id;
    }
  }
}

}  // namespace
}  // namespace velkor::data_sync
