// A replica that parked a compacted peer's edit takes that peer's shallow
// snapshot: the edit that never arrived lies below the peer's root, so only
// the snapshot can close the gap.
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

}  // namespace
}  // namespace velkor::data_sync
