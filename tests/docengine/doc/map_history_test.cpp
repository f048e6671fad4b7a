// The history cache's map index and the map diff between any two versions.
#include <gtest/gtest.h>

#include "docengine/diff_calc/map_diff_calc.h"
#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/history_cache/history_cache.h"

namespace velkor::docengine {
namespace {

// Two documents with fixed peer ids, 0x10 for a and 0x20 for b, so ties between them have a known
// winner. The random sources must stay declared before the documents: the documents are given
// pointers to them, and members are destroyed in reverse order, so the sources outlive their
// users.
struct TwoWriters {
  testing::ScriptedRandom random_a{{0x10}};
  testing::ScriptedRandom random_b{{0x20}};
  SorvDoc a{DocServices{&random_a, nullptr}};
  SorvDoc b{DocServices{&random_b, nullptr}};

  // The empty version vector means the receiver knows nothing, so the blob carries the full
  // history.
  static Bytes all(const SorvDoc& doc) { return *doc.export_blob(ExportMode{ExportMode::Updates{VersionVector()}}); }
};

// Answers from a cache created for this call, so the result comes from the log and not from what
// the document has cached. The caches must be filled before map_state_at reads them, and one lock
// covers both steps. The call throws if the log's arena does not know the map "m".
std::unordered_map<InternalString, MapValue> state_at(const SorvDoc& doc, const VersionVector& vv) {
  return doc.with_oplog([&](const OpLog& oplog) {
    HistoryCache cache;
    auto parts = cache.lock();
    HistoryCache::ensure_history_caches(*parts, oplog, true);
    const ContainerIdx map = oplog.arena()->id_to_idx(ContainerID::root("m", ContainerType::kMap)).value();
    return HistoryCache::map_state_at(*parts, oplog, map, vv);
  });
}

TEST(MapHistory, ConcurrentWritesAreAnsweredByLamportThenPeer) {
  TwoWriters w;
  ASSERT_TRUE(w.a.get_map("m").insert("k", SorvValue::i64(1)).has_value());
  ASSERT_TRUE(w.b.get_map("m").insert("k", SorvValue::i64(2)).has_value());
  ASSERT_TRUE(w.a.get_map("m").insert("gone", SorvValue::i64(0)).has_value());
  w.a.commit();
  ASSERT_TRUE(w.a.get_map("m").delete_key("gone").has_value());
  // Taken before b's history meets a's, so it covers peer 0x10 alone. It serves below to ask b's
  // log for a version without b's own write.
  const VersionVector a_only = w.a.oplog_vv();
  ASSERT_TRUE(w.b.import(TwoWriters::all(w.a)).has_value());
  // Taken before "later" is written, which is why that key must be absent from the state at this
  // version.
  const VersionVector both = w.b.oplog_vv();
  ASSERT_TRUE(w.b.get_map("m").insert("later", SorvValue::i64(9)).has_value());
  w.b.commit();

  // Both at Lamport 0: the greater peer wins.
  const auto at_both = state_at(w.b, both);
  EXPECT_EQ(at_both.at(InternalString("k")).value, SorvValue::i64(2));
  EXPECT_EQ(at_both.at(InternalString("k")).peer, 0x20U);
  EXPECT_FALSE(at_both.at(InternalString("gone")).value.has_value());  // deleted: an entry without value
  EXPECT_FALSE(at_both.contains(InternalString("later")));            // first written after the version
  // Here b's write of 2 lies outside the version, so a's 1 is the answer, although 2 wins as soon
  // as both writes are visible.
  const auto at_a = state_at(w.b, a_only);
  EXPECT_EQ(at_a.at(InternalString("k")).value, SorvValue::i64(1));
  EXPECT_EQ(w.b.get_map("m").get_value("k"), SorvValue::i64(2));
  EXPECT_EQ(w.b.get_map("m").get_value("later"), SorvValue::i64(9));
}

TEST(MapHistory, CheckoutDiffsCompareValuesOnly) {
  TwoWriters w;
  const MapHandler map = w.a.get_map("m");
  ASSERT_TRUE(map.insert("same", SorvValue::i64(1)).has_value());
  ASSERT_TRUE(map.insert("dead", SorvValue::i64(1)).has_value());
  w.a.commit();
  ASSERT_TRUE(map.delete_key("dead").has_value());
  w.a.commit();
  // At this version "same" is 1 and "dead" is deleted. At `after` both read the same and only
  // "new" has been added, though four ops lie between the two.
  const VersionVector before = w.a.oplog_vv();
  ASSERT_TRUE(map.delete_key("same").has_value());
  ASSERT_TRUE(map.insert("same", SorvValue::i64(1)).has_value());  // rewritten with an equal value
  ASSERT_TRUE(map.delete_key("dead").has_value());                 // still deleted
  ASSERT_TRUE(map.insert("new", SorvValue::i64(5)).has_value());
  w.a.commit();
  const VersionVector after = w.a.oplog_vv();
  w.a.with_oplog([&](const OpLog& oplog) {
    const ContainerIdx idx = oplog.arena()->id_to_idx(ContainerID::root("m", ContainerType::kMap)).value();
    // Follows the order the calculator is used in: choose the mode, feed each op between the
    // versions, then ask for the diff. A new calculator each time keeps the writes of one run out
    // of the next.
    const auto diff = [&](const VersionVector& from, const VersionVector& to, DiffMode mode) {
      MapDiffCalculator calc;
      calc.start_tracking(mode);
      oplog.visit_container_ops_between(idx, from, to, [&](const VersionVector&, const OperationVisit& visit) {
        calc.apply_change(OpInChange::of(visit));
      });
      const DiffCalcVersionInfo info{from, to, Frontiers(), Frontiers(), from};
      return calc.calculate_diff(idx, oplog, info, {});
    };
    const auto [forward, forward_mode] = diff(before, after, DiffMode::Checkout);
    const MapDelta& delta = std::get<MapDelta>(forward);
    ASSERT_EQ(delta.size(), 1U);
    EXPECT_EQ(delta.at(InternalString("new"))->value, SorvValue::i64(5));
    EXPECT_EQ(forward_mode, DiffMode::Checkout);
    // Back to the earlier version: the key it never had has no entry there.
    const auto [back, back_mode] = diff(before, before, DiffMode::Checkout);
    // Both ends are the same version, so no op is fed and nothing can differ.
    EXPECT_TRUE(std::get<MapDelta>(back).empty());
    // No ops are fed to this calculator, so the deletion it reports must come from comparing the
    // two versions in the history.
    MapDiffCalculator undo_calc;
    undo_calc.start_tracking(DiffMode::Checkout);
    // The last field is the earlier of the two versions, here the target. In the forward runs
    // above it is the starting version.
    const DiffCalcVersionInfo undo_info{after, before, Frontiers(), Frontiers(), before};
    const MapDelta undo = std::get<MapDelta>(undo_calc.calculate_diff(idx, oplog, undo_info, {}).first);
    ASSERT_EQ(undo.size(), 1U);
    // The key is present in the delta but holds no value, which tells the receiver to remove it.
    // Leaving the key out would mean no change.
    EXPECT_FALSE(undo.at(InternalString("new")).has_value());
    // Linear: every write fed, the later one per key; Import asks the history.
    const auto [linear, linear_mode] = diff(before, after, DiffMode::Linear);
    // Four ops were fed: a delete and an insert of "same", a delete of "dead" and an insert of
    // "new". The two on "same" fold into one entry, which leaves three, with no comparison against
    // the old values.
    EXPECT_EQ(std::get<MapDelta>(linear).size(), 3U);
    EXPECT_EQ(linear_mode, DiffMode::Linear);
    const auto [imported, imported_mode] = diff(before, after, DiffMode::Import);
    // The same ops as in the linear run give one entry, because unchanged values are dropped. The
    // returned mode is Checkout, not the Import that was asked for.
    EXPECT_EQ(std::get<MapDelta>(imported).size(), 1U);
    EXPECT_EQ(imported_mode, DiffMode::Checkout);
  });
}

}  // namespace
}  // namespace velkor::docengine
