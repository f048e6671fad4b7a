// A change that waits for its history shows nowhere until it applies: the
// document, a replica made from its updates and one made from its snapshot
// read the same, while the change waits and once its history arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/text_handler.h"

namespace velkor::docengine {
namespace {

using testing::kDocPeer;

SorvDoc replica_of(const SorvDoc& doc, const ExportMode& mode) {
  SorvDoc replica;
  const auto imported = replica.import(doc.export_blob(mode).value());
  EXPECT_TRUE(imported.has_value()) << imported.error().display();
  return replica;
}

// The values of the document, of a replica from its updates and of one
// from its snapshot.
std::vector<std::string> read_three_ways(const SorvDoc& doc) {
  return {doc.get_deep_value().to_json(),
          replica_of(doc, ExportMode{ExportMode::Updates{}}).get_deep_value().to_json(),
          replica_of(doc, ExportMode{ExportMode::Snapshot{}}).get_deep_value().to_json()};
}

void expect_import(const SorvDoc& doc, const Bytes& blob) {
  const auto imported = doc.import(blob);
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
}

TEST(ParkedChangeValueTest, SecondOfTwoCommitsShowsNowhereUntilTheFirstArrives) {
  testing::DocFixture a;
  ASSERT_TRUE(a.doc.get_map("m").insert("k", SorvValue::i64(1)).has_value());
  a.doc.commit();
  const VersionVector first = a.doc.oplog_vv();
  ASSERT_TRUE(a.doc.get_counter("c").increment(2).has_value());
  ASSERT_TRUE(a.text("t").insert(0, "x", IndexKind::Unicode).has_value());
  a.doc.commit();
  const Bytes second_commit = a.doc.export_blob(ExportMode{ExportMode::Updates{first}}).value();
  const Bytes first_commit =
      a.doc.export_blob(ExportMode{ExportMode::UpdatesInRange{{IdSpan{kDocPeer, {0, first.get(kDocPeer)}}}}}).value();
  const std::string whole = a.doc.get_deep_value().to_json();

  SorvDoc b;
  const auto parked = b.import(second_commit);
  ASSERT_TRUE(parked.has_value());
  ASSERT_TRUE(parked->pending.has_value());
  EXPECT_EQ(read_three_ways(b), (std::vector<std::string>{"{}", "{}", "{}"}));
  SorvDoc from_updates = replica_of(b, ExportMode{ExportMode::Updates{}});
  SorvDoc from_snapshot = replica_of(b, ExportMode{ExportMode::Snapshot{}});

  expect_import(b, first_commit);
  EXPECT_EQ(read_three_ways(b), (std::vector<std::string>{whole, whole, whole}));
  // The replicas made while the change waited take the same two blobs alike.
  for (const SorvDoc* replica : {&from_updates, &from_snapshot}) {
    expect_import(*replica, second_commit);
    EXPECT_EQ(replica->get_deep_value().to_json(), "{}");
    expect_import(*replica, first_commit);
    EXPECT_EQ(replica->get_deep_value().to_json(), whole);
  }
}

}  // namespace
}  // namespace velkor::docengine
