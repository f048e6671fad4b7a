// The fast snapshot body: its framing and the texts of every framing fault,
// and the import's refusals and resets.
#include "docengine/doc/fast_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/snapshot_blob_parts.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"

namespace velkor::docengine {
namespace {

std::string parse_error(const Bytes& body, EncodeMode mode = EncodeMode::FastSnapshot) {
  auto parts = parse_fast_snapshot_body(mode, body);
  return parts ? "ok" : parts.error().display();
}

TEST(FastSnapshotBodyTest, FramingCases) {
  const std::string p = "Decode error: (decode_snapshot: ";
  Bytes twelve_zeros(12, 0);
  Bytes trailing = twelve_zeros;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"twelve zero bytes", twelve_zeros, "ok"},
      {"one byte after the last section", trailing, p + "trailing bytes after snapshot)"},
      {"cut inside a length", Bytes{0, 0, 0, 0, 1, 0}, p + "unexpected end of snapshot bytes)"},
      {"cut inside the oplog", Bytes{5, 0, 0, 0, 1, 2}, p + "invalid oplog bytes length)"},
      {"cut inside the state", Bytes{0, 0, 0, 0, 3, 0, 0, 0, 1}, p + "invalid state bytes length)"},
      {"cut inside the shallow root", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1}, p + "invalid shallow root bytes length)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.body), c.expected) << c.name;
  EXPECT_EQ(parse_error(twelve_zeros, EncodeMode::FastUpdates),
            "Decode error: (Invalid snapshot encoding mode: FastUpdates)");
  EXPECT_EQ(parse_error(twelve_zeros, EncodeMode::OutdatedSnapshot), "Import failed: Deprecated encoding mode");

  // "E" alone means no state; "EE" is handed on as kv bytes.
  const Bytes no_state{0, 0, 0, 0, 1, 0, 0, 0, 'E', 0, 0, 0, 0};
  EXPECT_FALSE(parse_fast_snapshot_body(EncodeMode::FastSnapshot, no_state)->state_section.has_value());
  const Bytes two{0, 0, 0, 0, 2, 0, 0, 0, 'E', 'E', 0, 0, 0, 0};
  EXPECT_EQ(parse_fast_snapshot_body(EncodeMode::FastSnapshot, two)->state_section->len(), 2U);

  // The writer writes what the parser reads.
  FastSnapshotParts parts{BytesSlice::copy_from(Bytes{1, 2}), BytesSlice(), std::nullopt};
  Bytes out;
  write_fast_snapshot_body(parts, out);
  EXPECT_EQ(out, (Bytes{2, 0, 0, 0, 1, 2, 1, 0, 0, 0, 'E', 0, 0, 0, 0}));
}

TEST(FastSnapshotImportTest, RecordedImportIsOneBatchAndFailuresReset) {
  SorvDoc source;
  ASSERT_TRUE(source.get_map("m").insert("a", SorvValue::i64(1)));
  ASSERT_TRUE(source.get_counter("c").increment(2));
  source.commit();
  const Bytes good = source.export_blob(ExportMode{ExportMode::Snapshot{}}).value();

  SorvDoc recorded;
  int batches = 0;
  std::size_t containers = 0;
  auto sub = recorded.subscribe_root([&](const DiffEvent& event) {
    ++batches;
    containers += event.events.size();
    EXPECT_EQ(event.trigger, TriggerKind::Import);
  });
  ASSERT_TRUE(recorded.import(good));
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(containers, 2U);
  EXPECT_EQ(recorded.get_deep_value().to_json(), source.get_deep_value().to_json());

  // A snapshot whose state section does not load leaves the document empty.
  const auto header = parse_export_header(good, true).value();
  FastSnapshotParts parts = parse_fast_snapshot_body(header.mode, header.body).value();
  parts.state_section = BytesSlice::copy_from(Bytes{1, 2, 3});
  const Bytes broken = write_export_blob(3, 0, [&](Bytes& out) {
                         write_fast_snapshot_body(parts, out);
                         return std::expected<void, SorvError>();
                       }).value();
  SorvDoc doc;
  ASSERT_FALSE(doc.import(broken));
  EXPECT_TRUE(doc.oplog_vv().empty());
  ASSERT_TRUE(doc.import(good));
  EXPECT_EQ(doc.get_deep_value().to_json(), source.get_deep_value().to_json());
}

Bytes snapshot_of(const SorvDoc& doc) { return doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value(); }

// The state a snapshot brings is the one its history builds: a state section
// left out (without a shallow root) or taken from another document changes
// nothing of what the receiver shows.
TEST(FastSnapshotImportTest, StateFollowsTheHistory) {
  SorvDoc source;
  ASSERT_TRUE(source.get_map("m").insert("k", SorvValue::i64(1)));
  source.commit();
  SorvDoc other;
  ASSERT_TRUE(other.get_map("x").insert("y", SorvValue::i64(2)));
  other.commit();
  FastSnapshotParts no_state = testing::parts_of(snapshot_of(source));
  no_state.state_section.reset();
  FastSnapshotParts foreign_state = testing::parts_of(snapshot_of(source));
  foreign_state.state_section = testing::parts_of(snapshot_of(other)).state_section;
  for (const FastSnapshotParts& parts : {no_state, foreign_state}) {
    SorvDoc fresh;
    ASSERT_TRUE(fresh.import(testing::blob_of(parts)));
    EXPECT_EQ(fresh.get_deep_value().to_json(), R"({"m":{"k":1}})");
  }
}

// A snapshot answering a document that parked changes waiting for it: the
// parked changes apply with the snapshot's history, whatever they edit.
TEST(FastSnapshotImportTest, ParkedChangesApplyWithTheSnapshot) {
  SorvDoc a;
  ASSERT_TRUE(a.get_text("t")->insert(0, "one", IndexKind::Unicode));
  a.commit();
  const VersionVector after_one = a.oplog_vv();
  ASSERT_TRUE(a.get_text("t")->insert(3, " two", IndexKind::Unicode));
  a.commit();
  SorvDoc b;
  ASSERT_TRUE(b.import(a.export_blob(ExportMode{ExportMode::Updates{after_one}}).value()));
  ASSERT_TRUE(b.import(snapshot_of(a)));
  EXPECT_EQ(b.get_text("t")->to_string(), "one two");

  // Parked map changes only, the snapshot short of them.
  SorvDoc x;
  ASSERT_TRUE(x.get_map("m").insert("a", SorvValue::i64(1)));
  x.commit();
  const VersionVector after_a = x.oplog_vv();
  const Bytes snapshot_a = snapshot_of(x);
  ASSERT_TRUE(x.get_map("m").insert("b", SorvValue::i64(2)));
  x.commit();
  SorvDoc y;
  ASSERT_TRUE(y.import(x.export_blob(ExportMode{ExportMode::Updates{after_a}}).value()));
  ASSERT_TRUE(y.import(snapshot_a));
  EXPECT_EQ(y.get_deep_value().to_json(), x.get_deep_value().to_json());
  EXPECT_EQ(y.oplog_vv(), x.oplog_vv());
}

// Parked spans per peer, in peer order.
std::string spans_text(const std::optional<IdSpanVector>& spans) {
  if (!spans) return "none";
  const std::map<PeerID, CounterSpan> ordered(spans->begin(), spans->end());
  std::string text;
  for (const auto& [peer, span] : ordered) text += std::to_string(peer) + ":" + span.debug_string() + " ";
  return text;
}

// A snapshot short of what the document parked: the change it releases
// applies, and the outcome names the one still waiting as an import of
// updates over that snapshot names it, so the caller knows to ask for it.
TEST(FastSnapshotImportTest, TheOutcomeNamesWhatStaysParked) {
  SorvDoc a;
  ASSERT_TRUE(a.get_text("t")->insert(0, "one", IndexKind::Unicode));
  a.commit();
  const VersionVector after_one = a.oplog_vv();
  const Bytes snapshot_at_one = snapshot_of(a);
  ASSERT_TRUE(a.get_text("t")->insert(3, " two", IndexKind::Unicode));
  a.commit();
  const VersionVector after_two = a.oplog_vv();
  ASSERT_TRUE(a.get_text("t")->insert(7, " three", IndexKind::Unicode));
  a.commit();
  const Bytes third = a.export_blob(ExportMode{ExportMode::Updates{after_two}}).value();
  SorvDoc c;  // another peer that heard only "one"
  ASSERT_TRUE(c.import(snapshot_at_one));
  ASSERT_TRUE(c.get_map("m").insert("k", SorvValue::i64(1)));
  c.commit();

  SorvDoc b;
  ASSERT_TRUE(b.import(c.export_blob(ExportMode{ExportMode::Updates{after_one}}).value())->pending.has_value());
  ASSERT_TRUE(b.import(third)->pending.has_value());
  const auto loaded = b.import(snapshot_at_one);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(b.get_deep_value().to_json(), R"({"m":{"k":1},"t":"one"})");

  SorvDoc over_snapshot;
  ASSERT_TRUE(over_snapshot.import(snapshot_at_one));
  const auto updates = over_snapshot.import(third);
  ASSERT_TRUE(updates.has_value() && updates->pending.has_value());
  EXPECT_EQ(spans_text(loaded->pending), spans_text(updates->pending));

  const auto gap = b.import(a.export_blob(ExportMode{ExportMode::Updates{after_one}}).value());
  ASSERT_TRUE(gap);
  EXPECT_EQ(spans_text(gap->pending), "none");
  EXPECT_EQ(b.get_deep_value().to_json(), R"({"m":{"k":1},"t":"one two three"})");
}

// A document whose version is empty takes a snapshot of every export mode
// over the changes it parked: those the snapshot holds are dropped, the
// others apply, or stay parked while their history is still missing.
TEST(FastSnapshotImportTest, EveryExportModeLoadsOverParkedChanges) {
  struct Kind {
    const char* name;
    std::function<void(const SorvDoc&, int)> edit;
  };
  const std::vector<Kind> kinds = {
      {"text", [](const SorvDoc& doc, int step) {
         ASSERT_TRUE(doc.get_text("t")->insert(0, std::to_string(step), IndexKind::Unicode));
       }},
      {"list", [](const SorvDoc& doc, int step) { ASSERT_TRUE(doc.get_list("l").push(SorvValue::i64(step))); }},
      {"map", [](const SorvDoc& doc, int step) {
         ASSERT_TRUE(doc.get_map("m").insert("k", SorvValue::i64(step)));
         ASSERT_TRUE(doc.get_map("m").insert("k" + std::to_string(step), SorvValue::i64(step)));
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    SorvDoc a;
    std::vector<VersionVector> vv;
    std::vector<Frontiers> at;
    std::vector<std::string> value;
    for (int step = 1; step <= 3; ++step) {
      kind.edit(a, step);
      a.commit();
      vv.push_back(a.oplog_vv());
      at.push_back(a.frontiers_under_lock());
      value.push_back(a.get_deep_value().to_json());
    }
    const Bytes after_first = a.export_blob(ExportMode{ExportMode::Updates{vv[0]}}).value();
    const std::vector<std::pair<const char*, ExportMode>> modes = {
        {"Snapshot", ExportMode{ExportMode::Snapshot{}}},
        {"SnapshotAt an older version", ExportMode{ExportMode::SnapshotAt{at[1]}}},
        {"ShallowSnapshot at the latest version", ExportMode{ExportMode::ShallowSnapshot{at[2]}}},
        {"ShallowSnapshot at an older version", ExportMode{ExportMode::ShallowSnapshot{at[1]}}},
    };
    for (const auto& [name, mode] : modes) {
      SCOPED_TRACE(name);
      SorvDoc b;
      ASSERT_TRUE(b.import(after_first)->pending.has_value());
      const auto imported = b.import(a.export_blob(mode).value());
      ASSERT_TRUE(imported) << imported.error().display();
      EXPECT_FALSE(imported->pending.has_value());
      EXPECT_EQ(b.get_deep_value().to_json(), value[2]);
      EXPECT_EQ(b.oplog_vv(), a.oplog_vv());
      EXPECT_TRUE(b.with_oplog([](const OpLog& oplog) { return oplog.pending_changes().empty(); }));
    }
    // The snapshot stops short of the parked change's history: it stays
    // parked until the gap arrives.
    SorvDoc b;
    ASSERT_TRUE(b.import(a.export_blob(ExportMode{ExportMode::Updates{vv[1]}}).value()));
    ASSERT_TRUE(b.import(a.export_blob(ExportMode{ExportMode::SnapshotAt{at[0]}}).value()));
    EXPECT_EQ(b.get_deep_value().to_json(), value[0]);
    EXPECT_EQ(b.with_oplog([](const OpLog& oplog) { return oplog.pending_changes().size(); }), 1U);
    ASSERT_TRUE(b.import(a.export_blob(ExportMode{ExportMode::Updates{vv[0]}}).value()));
    EXPECT_EQ(b.get_deep_value().to_json(), value[2]);

    // A snapshot refused on the way leaves the parked changes in place.
    SorvDoc c;
    ASSERT_TRUE(c.import(after_first));
    FastSnapshotParts broken = testing::parts_of(a.export_blob(ExportMode{ExportMode::ShallowSnapshot{at[1]}}).value());
    broken.state_section = BytesSlice::copy_from(Bytes{1, 2, 3});
    ASSERT_FALSE(c.import(testing::blob_of(broken)));
    ASSERT_TRUE(c.import(a.export_blob(ExportMode{ExportMode::SnapshotAt{at[0]}}).value()));
    EXPECT_EQ(c.get_deep_value().to_json(), value[2]);
  }
}

// The import's return to the latest version is a checkout to it: under
// detached editing the document continues under a new peer id.
TEST(FastSnapshotImportTest, DetachedEditingRenewsThePeerAfterTheImport) {
  SorvDoc source;
  ASSERT_TRUE(source.get_map("m").insert("k", SorvValue::i64(1)));
  source.commit();
  FastSnapshotParts parts = testing::parts_of(snapshot_of(source));
  parts.state_section.reset();
  SorvDoc doc;
  doc.set_detached_editing(true);
  const PeerID before = doc.peer_id();
  ASSERT_TRUE(doc.import(testing::blob_of(parts)));
  EXPECT_NE(doc.peer_id(), before);
  EXPECT_EQ(doc.get_deep_value().to_json(), R"({"m":{"k":1}})");
}

}  // namespace
}  // namespace velkor::docengine
