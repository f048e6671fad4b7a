// A replica that parked a peer's edit takes a snapshot: one of a compacted
// peer closes a gap below its root, and one short of the parked edit leaves
// the replica asking for the rest.
#include <gtest/gtest.h>

#include "docengine/doc/sorv_doc.h"
#include "replica_net.h"

namespace velkor::data_sync {
namespace {

using testing::json_of;
using testing::ReplicaNet;

// The document's latest version with no history below it, as a replica
// whose record is a shallow compaction (the form stored before compaction
// kept the history) sends it.
Bytes shallow_snapshot_of(testing::Replica& r, std::string_view space, std::string_view doc) {
  docengine::SorvDoc copy;
  EXPECT_TRUE(copy.import(r.store().export_raw(space, doc).value()).has_value());
  return copy.export_blob(docengine::ExportMode{docengine::ExportMode::ShallowSnapshot{copy.frontiers_under_lock()}})
      .value();
}

TEST(SnapshotOverParked, TheCompactedSendersSnapshotClosesTheGap) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  testing::Replica& ben = net.add("ben");
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 0, "one").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
  net.queue.clear();  // ann's first edit never reaches ben
  auto storage = ann.store().resolve_storage();
  ASSERT_TRUE(storage.has_value());
  ASSERT_TRUE(ann.store().compact_document(*storage, "ben", "notes").has_value());
  ann.restart();
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 3, " two").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());

  // Ben parks the edit and asks ann for the gap; ann answers with her
  // snapshot, which holds no history below her root.
  ASSERT_EQ(net.pump(1), 1U);
  ASSERT_EQ(json_of(ben, "ann", "notes"), "{}");
  ben.sync().apply_remote_blob("ann", SyncRoute::peer(), "notes", shallow_snapshot_of(ann, "ben", "notes"), true);
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one two"})");
  ben.restart();
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one two"})");

  // The gap request still in flight changes nothing; both go on editing
  // and agree.
  net.pump();
  ASSERT_TRUE(ben.store().text_insert("ann", "notes", "t", 7, " three").has_value());
  ASSERT_TRUE(ben.store().flush_document("ann", "notes").has_value());
  net.pump();
  EXPECT_EQ(json_of(ann, "ben", "notes"), R"({"t":"one two three"})");
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one two three"})");
}

// A snapshot sent before two more edits arrives late, over the last one,
// which the replica parked and whose ask for the gap was lost: the replica
// takes the snapshot, asks again for what the parked edit waits on, and
// ends with the whole document.
TEST(SnapshotOverParked, ALateSnapshotShortOfTheParkedEditAsksForTheGap) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  testing::Replica& ben = net.add("ben");
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 0, "one").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
  net.queue.clear();
  ann.sync().send_snapshot("ben", SyncRoute::peer(), "notes");
  ASSERT_EQ(net.queue.size(), 1U);
  const testing::InFlight late_snapshot = net.queue.front();
  net.queue.clear();
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 3, " two").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
  net.queue.clear();
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 7, " three").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
  ASSERT_EQ(net.pump(1), 1U);
  net.queue.clear();
  ASSERT_EQ(json_of(ben, "ann", "notes"), "{}");

  net.deliver(late_snapshot);
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one"})");
  // What the snapshot brought is stored as it lands, though edits still wait.
  const std::deque<testing::InFlight> ask = net.queue;
  ben.restart();
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one"})");
  net.queue = ask;
  net.pump();
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one two three"})");
  ben.restart();
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one two three"})");
}

// A shallow snapshot whose own root waits on history the replica lacks
// lands in part only: the replica asks for nothing, since the sender could
// only answer with the same snapshot again.
TEST(SnapshotOverParked, ASnapshotThatParksItsOwnRootAsksForNothing) {
  ReplicaNet net;
  testing::Replica& ann = net.add("ann");
  testing::Replica& ben = net.add("ben");
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 0, "one").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
  net.pump();
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 3, " two").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
  ASSERT_TRUE(ann.store().text_insert("ben", "notes", "t", 7, " three").has_value());
  ASSERT_TRUE(ann.store().flush_document("ben", "notes").has_value());
  net.queue.clear();

  ben.sync().apply_remote_blob("ann", SyncRoute::peer(), "notes", shallow_snapshot_of(ann, "ben", "notes"), true);
  EXPECT_EQ(json_of(ben, "ann", "notes"), R"({"t":"one"})");
  EXPECT_TRUE(net.queue.empty());
}

}  // namespace
}  // namespace velkor::data_sync
