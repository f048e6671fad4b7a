// Replicas that edited a document apart converge when they meet, although
// the data layer compacted it on its own triggers and restarted meanwhile,
// on one side or on both.
#include <gtest/gtest.h>

#include <string>

#include "datastore/record_keys.h"
#include "replica_net.h"

namespace velkor::data_sync {
namespace {

using testing::ReplicaNet;

constexpr int kTyped = 1500;  // far more flushes than one compaction needs

// Types `letter` kTyped times at `position` of the one-to-one document, a
// flush after each, restarting every 500; what it pushes never arrives.
void type_apart(ReplicaNet& net, testing::Replica& r, const std::string& space, std::uint32_t position,
                char letter) {
  for (int i = 1; i <= kTyped; ++i) {
    ASSERT_TRUE(r.store().text_insert(space, "notes", "t", position, std::string(1, letter)).has_value());
    ASSERT_TRUE(r.store().flush_document(space, "notes").has_value());
    if (i % 500 == 0) r.restart();
  }
  net.queue.clear();
  // The triggers compacted it: a snapshot record stands for the early deltas.
  auto storage = r.store().resolve_storage();
  ASSERT_TRUE(storage.has_value());
  auto snapshot = storage->read(datastore::kDocsCategory, space + "/notes");
  ASSERT_TRUE(snapshot.has_value() && snapshot->value() != nullptr) << r.id() << " never compacted";
}

std::string text_of(testing::Replica& r, const std::string& space) {
  auto text = r.store().text_value(space, "notes", "t");
  return text ? *text : "error: " + text.error().display();
}

TEST(CompactedReplicas, EditsMadeApartMergeAfterACompactionAndARestart) {
  for (const bool ben_compacts : {false, true}) {
    SCOPED_TRACE(ben_compacts ? "both compacted" : "ann compacted");
    ReplicaNet net;
    testing::Replica& ann = net.add("ann");
    testing::Replica& ben = net.add("ben");
    ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 0, "base").has_value());
    ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
    net.pump();
    ASSERT_EQ(text_of(ben, "ann"), "base");

    type_apart(net, ann, "ben", 0, 'a');
    if (ben_compacts) {
      type_apart(net, ben, "ann", 4, 'b');
    } else {
      ASSERT_TRUE(ben.store().text_insert("ann", "notes", "t", 4, "B").has_value());
      ASSERT_TRUE(ben.store().flush_document("ann", "notes").has_value());
      net.queue.clear();
    }
    if (::testing::Test::HasFatalFailure()) return;

    for (int round = 0; round < 4; ++round) {
      ann.sync().offer_versions_to_peer("ben", "start");
      ben.sync().offer_versions_to_peer("ann", "start");
      net.pump();
    }
    const std::string ben_typed = ben_compacts ? std::string(kTyped, 'b') : "B";
    EXPECT_EQ(text_of(ann, "ben"), std::string(kTyped, 'a') + "base" + ben_typed);
    EXPECT_EQ(text_of(ben, "ann"), text_of(ann, "ben"));
  }
}

}  // namespace
}  // namespace velkor::data_sync
