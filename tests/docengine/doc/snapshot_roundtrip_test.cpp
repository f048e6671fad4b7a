// Documents exported as snapshots (whole, at a past version, state only)
// import into fresh documents with the same value, version and frontiers.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "docengine/doc/export_blob.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/snapshot_blob_parts.h"
#include "event_shadow.h"
#include "six_kind_edits.h"

namespace velkor::docengine {
namespace {

struct SnapReplica {
  explicit SnapReplica(PeerID peer)
      : random({peer, peer + 1, peer + 2}), doc(DocServices{&random, nullptr}), tree(testing::attach_tree_root(doc)) {}
  testing::ScriptedRandom random;
  SorvDoc doc;
  ContainerIdx tree;

  void receive(const SnapReplica& from) {
    const auto blob = from.doc.export_blob(ExportMode{ExportMode::Updates{doc.oplog_vv()}});
    ASSERT_TRUE(blob);
    ASSERT_TRUE(doc.import(*blob));
  }
};

// Three replicas edit all six kinds and exchange; the first hears everyone.
// Returns frontiers seen along the way.
std::vector<Frontiers> build_history(std::vector<std::unique_ptr<SnapReplica>>& replicas, unsigned seed, int steps) {
  std::mt19937 rng(seed);
  for (PeerID p = 1; p <= 3; ++p) replicas.push_back(std::make_unique<SnapReplica>(p * 0x1000));
  std::vector<Frontiers> seen;
  for (int step = 0; step < steps; ++step) {
    SnapReplica& r = *replicas[rng() % replicas.size()];
    if (rng() % 5 == 0) {
      r.receive(*replicas[rng() % replicas.size()]);
    } else {
      testing::random_six_kind_edit(r.doc, r.tree, rng, step);
      r.doc.commit();
    }
    if (&r == replicas[0].get()) seen.push_back(r.doc.frontiers_under_lock());
  }
  for (auto& r : replicas) replicas[0]->receive(*r);
  seen.push_back(replicas[0]->doc.frontiers_under_lock());
  return seen;
}

// Edits after a shallow root.
void shallow_phase_edit(const SorvDoc& doc, ContainerIdx tree, std::mt19937& rng, int step) {
  switch (rng() % 6) {
    case 0: {
      TextHandler text = *doc.get_text("text");
      const std::uint64_t len = text.len_unicode();
      if (len > 0 && rng() % 3 == 0) {
        ASSERT_TRUE(text.delete_text(rng() % len, 1, IndexKind::Unicode));
      } else {
        ASSERT_TRUE(text.insert(rng() % (len + 1), std::string(1, static_cast<char>('a' + rng() % 26)),
                                IndexKind::Unicode));
      }
      break;
    }
    case 1:
      ASSERT_TRUE(doc.get_map("map").insert("k" + std::to_string(rng() % 4), SorvValue::i64(step)));
      break;
    case 2: {
      ListHandler list = doc.get_list("list");
      if (list.len() > 0 && rng() % 3 == 0) {
        ASSERT_TRUE(list.delete_range(rng() % list.len(), 1));
      } else {
        ASSERT_TRUE(list.push(SorvValue::i64(step)));
      }
      break;
    }
    case 3:
      testing::create_tree_node(doc, tree, std::nullopt, static_cast<std::uint8_t>(rng() % 4));
      break;
    case 4:
      testing::random_movable_list_edit(doc, rng, step);
      break;
    default:
      ASSERT_TRUE(doc.get_counter("counter").increment(1));
  }
}

void expect_same_doc(const SorvDoc& copy, const SorvDoc& original, unsigned seed) {
  EXPECT_EQ(testing::without_empty_roots(copy.get_deep_value()),
            testing::without_empty_roots(original.get_deep_value()))
      << "seed " << seed;
  EXPECT_EQ(copy.oplog_vv(), original.oplog_vv()) << "seed " << seed;
  EXPECT_EQ(copy.frontiers_under_lock(), original.frontiers_under_lock()) << "seed " << seed;
}

TEST(SnapshotRoundTripTest, SnapshotImportsIntoFreshDocumentsAndKeepsSyncing) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::vector<std::unique_ptr<SnapReplica>> replicas;
    build_history(replicas, seed, 60);
    const SorvDoc& original = replicas[0]->doc;
    const auto blob = original.export_blob(ExportMode{ExportMode::Snapshot{}});
    ASSERT_TRUE(blob) << blob.error().display();
    SorvDoc copy;
    auto imported = copy.import(*blob);
    ASSERT_TRUE(imported) << imported.error().display();
    expect_same_doc(copy, original, seed);
    // Edits after the import travel back.
    ASSERT_TRUE(copy.get_map("map").insert("after", SorvValue::i64(7)));
    copy.commit();
    const auto back = copy.export_blob(ExportMode{ExportMode::Updates{original.oplog_vv()}});
    ASSERT_TRUE(back);
    ASSERT_TRUE(original.import(*back));
    // A root no op touched (a state's own) travels in no history.
    EXPECT_EQ(testing::without_empty_roots(original.get_deep_value()),
              testing::without_empty_roots(copy.get_deep_value()))
        << "seed " << seed;
    // A snapshot of the imported document is a snapshot of the same document.
    const auto again = copy.export_blob(ExportMode{ExportMode::Snapshot{}});
    ASSERT_TRUE(again);
    SorvDoc third;
    ASSERT_TRUE(third.import(*again));
    expect_same_doc(third, copy, seed);
  }
}

TEST(SnapshotRoundTripTest, SnapshotAtAndStateOnlyImportAtTheirVersion) {
  for (unsigned seed = 11; seed <= 15; ++seed) {
    std::vector<std::unique_ptr<SnapReplica>> replicas;
    std::vector<Frontiers> seen = build_history(replicas, seed, 50);
    const SorvDoc& original = replicas[0]->doc;
    std::mt19937 rng(seed);
    const Frontiers at = seen[rng() % seen.size()];

    const auto state_only = original.export_blob(ExportMode{ExportMode::StateOnly{}});
    ASSERT_TRUE(state_only) << state_only.error().display();
    SorvDoc latest;
    ASSERT_TRUE(latest.import(*state_only));
    EXPECT_EQ(testing::without_empty_roots(latest.get_deep_value()),
              testing::without_empty_roots(original.get_deep_value()))
        << "seed " << seed;
    EXPECT_EQ(latest.frontiers_under_lock(), original.frontiers_under_lock());

    const auto past = original.export_blob(ExportMode{ExportMode::SnapshotAt{at}});
    ASSERT_TRUE(past) << past.error().display();
    SorvDoc forked;
    auto imported = forked.import(*past);
    ASSERT_TRUE(imported) << imported.error().display();
    // The reference: the changes up to `at`, imported as updates.
    const VersionVector at_vv =
        original.with_oplog([&](const OpLog& log) { return log.dag().frontiers_to_vv(at).value(); });
    std::vector<IdSpan> spans;
    for (const auto& [peer, end] : at_vv) spans.push_back(IdSpan{peer, CounterSpan{0, end}});
    SorvDoc reference;
    ASSERT_TRUE(reference.import(original.export_blob(ExportMode{ExportMode::UpdatesInRange{spans}}).value()));
    EXPECT_EQ(testing::without_empty_roots(forked.get_deep_value()),
              testing::without_empty_roots(reference.get_deep_value()))
        << "seed " << seed;
    EXPECT_EQ(forked.oplog_vv(), at_vv);
    EXPECT_EQ(forked.frontiers_under_lock(), at) << "seed " << seed;
    // The document it exports from is left where it was.
    EXPECT_EQ(original.state_frontiers(), original.frontiers_under_lock());
    EXPECT_FALSE(original.is_detached());
  }
}

TEST(SnapshotRoundTripTest, DetachedDocumentExportsItsLatestStateAndStaysDetached) {
  SorvDoc doc;
  ASSERT_TRUE(doc.get_map("m").insert("a", SorvValue::i64(1)));
  doc.commit();
  const Frontiers old = doc.frontiers_under_lock();
  ASSERT_TRUE(doc.get_map("m").insert("a", SorvValue::i64(2)));
  doc.commit();
  const std::string latest = doc.get_deep_value().to_json();
  CommitOptions options;
  options.renew_after_commit = false;
  SorvDoc::CommitOutcome held = doc.commit_internal(std::move(options), true);
  ASSERT_TRUE(doc.checkout_state(old, false, InternalString("checkout"), TriggerKind::Checkout));
  held.slot.reset();
  const std::string at_old = doc.get_deep_value().to_json();
  ASSERT_NE(at_old, latest);

  const auto blob = doc.export_blob(ExportMode{ExportMode::Snapshot{}});
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_TRUE(doc.is_detached());
  EXPECT_EQ(doc.state_frontiers(), old);
  EXPECT_EQ(doc.get_deep_value().to_json(), at_old);
  SorvDoc copy;
  ASSERT_TRUE(copy.import(*blob));
  EXPECT_EQ(copy.get_deep_value().to_json(), latest);
  // StateOnly without frontiers: the op log's latest version.
  SorvDoc state_only;
  ASSERT_TRUE(state_only.import(doc.export_blob(ExportMode{ExportMode::StateOnly{}}).value()));
  EXPECT_EQ(state_only.get_deep_value().to_json(), latest);
  EXPECT_EQ(doc.state_frontiers(), old);
}

TEST(SnapshotRoundTripTest, ExportAtUnknownVersionFails) {
  SorvDoc doc;
  ASSERT_TRUE(doc.get_map("m").insert("a", SorvValue::i64(1)));
  doc.commit();
  Frontiers unknown;
  unknown.push(ID{77, 5});
  const auto at = doc.export_blob(ExportMode{ExportMode::SnapshotAt{unknown}});
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().kind(), SorvEncodeError::Kind::FrontiersNotFound);
  const auto shallow = doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{unknown}});
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().kind(), SorvEncodeError::Kind::FrontiersNotFound);
}

TEST(SnapshotRoundTripTest, BlobMetadataOfSnapshotsAndUpdates) {
  SorvDoc doc;
  ASSERT_TRUE(doc.get_map("m").insert("a", SorvValue::i64(1)));
  doc.commit();
  const VersionVector first = doc.oplog_vv();
  ASSERT_TRUE(doc.get_map("m").insert("b", SorvValue::i64(2)));
  doc.commit();
  const auto snapshot = doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value();
  auto meta = SorvDoc::decode_import_blob_meta(snapshot, true);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->mode, BlobMode::Snapshot);
  EXPECT_TRUE(meta->start_vv.empty());
  EXPECT_TRUE(meta->start_frontiers.is_empty());
  EXPECT_EQ(meta->end_vv, doc.oplog_vv());
  EXPECT_EQ(meta->first_timestamp, 0);

  const auto updates = doc.export_blob(ExportMode{ExportMode::Updates{first}}).value();
  meta = SorvDoc::decode_import_blob_meta(updates, true);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode, BlobMode::Updates);
  EXPECT_EQ(meta->change_count, 1U);
  EXPECT_EQ(meta->end_vv, doc.oplog_vv());
  EXPECT_EQ(meta->start_frontiers, doc.with_oplog([&](const OpLog& log) { return log.dag().vv_to_frontiers(first); }));

  // One byte more after the last section: the framing does not add up.
  Bytes longer = snapshot;
  longer.push_back(0);
  ASSERT_TRUE(SorvDoc::decode_import_blob_meta(longer, false).error() ==
              SorvError(SorvError::Kind::DecodeDataCorruptionError));
  // Empty updates body.
  const auto nothing = doc.export_blob(ExportMode{ExportMode::Updates{doc.oplog_vv()}}).value();
  meta = SorvDoc::decode_import_blob_meta(nothing, true);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->change_count, 0U);
  EXPECT_TRUE(meta->start_frontiers.is_empty());
}

}  // namespace
}  // namespace velkor::docengine

namespace velkor::docengine {
namespace {

// A shallow snapshot at a past version (few or many ops after it) imports
// into a document that starts at that root, holds the latest value, and
// keeps syncing. The root is a version every later op descends from.
TEST(ShallowSnapshotTest, ShallowDocumentsHoldTheLatestValueAndKeepSyncing) {
  for (unsigned seed = 21; seed <= 26; ++seed) {
    std::vector<std::unique_ptr<SnapReplica>> replicas;
    build_history(replicas, seed, 80);
    SnapReplica& owner = *replicas[0];
    const SorvDoc& original = owner.doc;
    // One more local change: the root is a single op every later op follows.
    ASSERT_TRUE(original.get_map("map").insert("root", SorvValue::i64(0)));
    original.commit();
    const Frontiers root = original.frontiers_under_lock();
    std::mt19937 rng(seed);
    // Few ops after the root leave the state out; many write it.
    const int after = seed % 2 == 0 ? 40 : 320;
    for (int step = 0; step < after; ++step) {
      shallow_phase_edit(original, owner.tree, rng, 1000 + step);
      if (step % 5 == 0) original.commit();
    }
    original.commit();
    const auto blob = original.export_blob(ExportMode{ExportMode::ShallowSnapshot{root}});
    ASSERT_TRUE(blob) << blob.error().display();
    const auto meta = SorvDoc::decode_import_blob_meta(*blob, true);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->mode, BlobMode::ShallowSnapshot);
    SorvDoc shallow;
    auto imported = shallow.import(*blob);
    ASSERT_TRUE(imported) << "seed " << seed << ": " << imported.error().display();
    expect_same_doc(shallow, original, seed);
    // Its own snapshot is shallow again and imports the same.
    const auto again = shallow.export_blob(ExportMode{ExportMode::Snapshot{}});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(SorvDoc::decode_import_blob_meta(*again, true)->mode, BlobMode::ShallowSnapshot);
    SorvDoc copy;
    ASSERT_TRUE(copy.import(*again));
    expect_same_doc(copy, original, seed);
    // New map and counter edits travel both ways.
    ASSERT_TRUE(shallow.get_map("map").insert("from_shallow", SorvValue::i64(1)));
    shallow.commit();
    ASSERT_TRUE(original.get_counter("counter").increment(2));
    original.commit();
    ASSERT_TRUE(original.import(shallow.export_blob(ExportMode{ExportMode::Updates{original.oplog_vv()}}).value()));
    ASSERT_TRUE(shallow.import(original.export_blob(ExportMode{ExportMode::Updates{shallow.oplog_vv()}}).value()));
    EXPECT_EQ(testing::without_empty_roots(shallow.get_deep_value()),
              testing::without_empty_roots(original.get_deep_value()))
        << "seed " << seed;
  }
}

// A peer's snapshot rooted at the writer's delete of "ab": the other peer's
// deletes, made without it, stay in the shallow history beside the root and
// count "ab" in their positions. Replaying them must still remove their own
// characters.
TEST(ShallowSnapshotTest, DeletesConcurrentWithTheRootFindTheirCharacters) {
  SnapReplica writer(0x1000);
  ASSERT_TRUE(writer.doc.get_text("text")->insert(0, "abcdefgh", IndexKind::Unicode));
  writer.doc.commit();
  SnapReplica other(0x2000);
  other.receive(writer);
  ASSERT_TRUE(writer.doc.get_text("text")->delete_text(0, 2, IndexKind::Unicode));
  writer.doc.commit();
  const Frontiers root = writer.doc.frontiers_under_lock();
  // "ef" forward, then "cd" backward.
  ASSERT_TRUE(other.doc.get_text("text")->delete_text(4, 2, IndexKind::Unicode));
  other.doc.commit();
  ASSERT_TRUE(other.doc.get_text("text")->delete_text(3, 1, IndexKind::Unicode));
  ASSERT_TRUE(other.doc.get_text("text")->delete_text(2, 1, IndexKind::Unicode));
  other.doc.commit();
  writer.receive(other);
  ASSERT_EQ(writer.doc.get_text("text")->to_string(), "gh");
  SorvDoc shallow;
  ASSERT_TRUE(shallow.import(testing::snapshot_keeping_root(writer.doc, root)));
  ASSERT_EQ(shallow.get_text("text")->to_string(), "gh");
  // The next import replays the history after the root, the other peer's deletes included.
  ASSERT_TRUE(writer.doc.get_text("text")->insert(1, "X", IndexKind::Unicode));
  writer.doc.commit();
  const auto imported =
      shallow.import(writer.doc.export_blob(ExportMode{ExportMode::Updates{shallow.oplog_vv()}}).value());
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(shallow.get_text("text")->to_string(), "gXh");
}

// The same for list elements.
TEST(ShallowSnapshotTest, ListDeletesConcurrentWithTheRootFindTheirElements) {
  SnapReplica writer(0x1000);
  ListHandler list = writer.doc.get_list("list");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(list.push(SorvValue::i64(i)));
  writer.doc.commit();
  SnapReplica other(0x2000);
  other.receive(writer);
  ASSERT_TRUE(list.delete_range(0, 2));
  writer.doc.commit();
  const Frontiers root = writer.doc.frontiers_under_lock();
  ASSERT_TRUE(other.doc.get_list("list").delete_range(4, 2));
  other.doc.commit();
  writer.receive(other);
  SorvDoc shallow;
  const auto snapshot = shallow.import(testing::snapshot_keeping_root(writer.doc, root));
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  ASSERT_TRUE(list.push(SorvValue::i64(9)));
  writer.doc.commit();
  const auto imported =
      shallow.import(writer.doc.export_blob(ExportMode{ExportMode::Updates{shallow.oplog_vv()}}).value());
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(shallow.get_list("list").values(), list.values());
}

// Random deletions of another peer beside the root, and random edits of the
// writer before and after it; the shallow copy follows the writer. The text at
// the root holds a peer's characters out of counter order.
TEST(ShallowSnapshotTest, DeletesBesideTheRootConverge) {
  enum class Edit { Append, DeleteOnly, Any };
  const auto edit = [](SorvDoc& doc, std::mt19937& rng, Edit kind) {
    TextHandler text = *doc.get_text("text");
    const std::uint64_t len = text.len_unicode();
    const bool remove = kind == Edit::DeleteOnly || (kind == Edit::Any && rng() % 2 == 0);
    if (len > 2 && remove) {
      const std::uint64_t at = rng() % (len - 1);
      ASSERT_TRUE(text.delete_text(at, 1 + rng() % std::min<std::uint64_t>(3, len - at), IndexKind::Unicode));
    } else if (kind != Edit::DeleteOnly) {
      const std::uint64_t at = kind == Edit::Append ? len : rng() % (len + 1);
      ASSERT_TRUE(text.insert(at, std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26)), IndexKind::Unicode));
    }
    ListHandler list = doc.get_list("list");
    if (list.len() > 2 && remove) {
      ASSERT_TRUE(list.delete_range(rng() % (list.len() - 1), 2));
    } else if (kind != Edit::DeleteOnly) {
      ASSERT_TRUE(list.push(SorvValue::i64(static_cast<std::int64_t>(rng() % 100))));
    }
    doc.commit();
  };
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    SnapReplica writer(0x1000);
    SnapReplica other(0x2000);
    for (int i = 0; i < 12; ++i) edit(writer.doc, rng, i < 4 ? Edit::Append : Edit::Any);
    other.receive(writer);
    for (int i = 0; i < 5; ++i) {
      edit(writer.doc, rng, i % 2 == 0 ? Edit::DeleteOnly : Edit::Append);
      edit(other.doc, rng, Edit::DeleteOnly);
    }
    const Frontiers root = writer.doc.frontiers_under_lock();
    writer.receive(other);
    SorvDoc shallow;
    const auto snapshot =
        shallow.import(testing::snapshot_keeping_root(writer.doc, root));
    ASSERT_TRUE(snapshot) << "seed " << seed << ": " << snapshot.error().display();
    EXPECT_EQ(shallow.get_text("text")->to_string(), writer.doc.get_text("text")->to_string()) << "seed " << seed;
    EXPECT_EQ(shallow.get_list("list").values(), writer.doc.get_list("list").values()) << "seed " << seed;
    for (int round = 0; round < 3; ++round) {
      edit(writer.doc, rng, Edit::Any);
      const auto imported =
          shallow.import(writer.doc.export_blob(ExportMode{ExportMode::Updates{shallow.oplog_vv()}}).value());
      ASSERT_TRUE(imported) << "seed " << seed << ": " << imported.error().display();
      EXPECT_EQ(shallow.get_text("text")->to_string(), writer.doc.get_text("text")->to_string()) << "seed " << seed;
      EXPECT_EQ(shallow.get_list("list").values(), writer.doc.get_list("list").values()) << "seed " << seed;
    }
  }
}

// A checkout as the engine's callers make it: the open transaction
// committed and its slot held meanwhile; its events delivered.
std::expected<void, SorvError> checkout_held(const SorvDoc& doc, const Frontiers& to) {
  CommitOptions options;
  options.renew_after_commit = false;
  SorvDoc::CommitOutcome held = doc.commit_internal(std::move(options), true);
  auto checked = doc.checkout_state(to, false, InternalString("checkout"), TriggerKind::Checkout);
  held.slot.reset();
  doc.renew_txn_if_auto_commit(std::move(held.options));
  doc.emit_events();
  return checked;
}

// Two peers insert, move and set movable-list elements before the root; the
// writer keeps editing after it, and so does the shallow copy itself. Values
// agree after every exchange and at every version after the root.
TEST(ShallowSnapshotTest, MovableListEditsAfterTheRootConverge) {
  const auto values = [](const SorvDoc& doc) {
    return testing::MovableListOps(doc.get_movable_list("moves")).values();
  };
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    SnapReplica writer(0x1000);
    SnapReplica other(0x2000);
    for (int step = 0; step < 24; ++step) {
      SnapReplica& editor = step % 3 == 2 ? other : writer;
      testing::random_movable_list_edit(editor.doc, rng, step);
      editor.doc.commit();
      if (step % 6 == 5) {
        writer.receive(other);
        other.receive(writer);
      }
    }
    writer.receive(other);
    // The root is one op every later op follows; in another container, so
    // that the other peer's edits beside it see the list the root holds.
    ASSERT_TRUE(writer.doc.get_map("map").insert("root", SorvValue::i64(0)));
    writer.doc.commit();
    const Frontiers root = writer.doc.frontiers_under_lock();
    // Odd seeds: the other peer's edits, made without the root, stay beside
    // it in another exporter's snapshot (our own export would move the root
    // back before them).
    const bool beside = seed % 2 == 1;
    for (int k = 0; beside && k < 3; ++k) {
      testing::random_movable_list_edit(other.doc, rng, 500 + k);
      other.doc.commit();
    }
    writer.receive(other);
    SorvDoc shallow;
    // The shallow copy's events rebuild its value all along.
    testing::EventShadow shadow;
    const Observer::Registration subscription =
        shallow.subscribe_root([&](const DiffEvent& event) { shadow.apply(event); });
    const auto expect_shadow = [&](const std::string& where) {
      ASSERT_EQ(shadow.value().to_json(), testing::EventShadow::normalized(shallow.get_deep_value()).to_json())
          << "seed " << seed << " " << where;
    };
    const auto snapshot =
        shallow.import(beside ? testing::snapshot_keeping_root(writer.doc, root)
                              : writer.doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{root}}).value());
    ASSERT_TRUE(snapshot) << "seed " << seed << ": " << snapshot.error().display();
    ASSERT_FALSE(shallow.shallow_root_version().empty());
    ASSERT_EQ(values(shallow), values(writer.doc)) << "seed " << seed;
    expect_shadow("snapshot");
    std::vector<std::pair<Frontiers, std::vector<SorvValue>>> seen;
    for (int round = 0; round < 6; ++round) {
      for (int k = 0; k < 3; ++k) {
        testing::random_movable_list_edit(writer.doc, rng, 100 * round + k);
        writer.doc.commit();
      }
      if (round % 2 == 1) {
        testing::random_movable_list_edit(shallow, rng, 1000 + round);
        shallow.commit();
        const auto back = writer.doc.import(
            shallow.export_blob(ExportMode{ExportMode::Updates{writer.doc.oplog_vv()}}).value());
        ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().display();
      }
      const auto imported =
          shallow.import(writer.doc.export_blob(ExportMode{ExportMode::Updates{shallow.oplog_vv()}}).value());
      ASSERT_TRUE(imported) << "seed " << seed << " round " << round << ": " << imported.error().display();
      ASSERT_EQ(values(shallow), values(writer.doc)) << "seed " << seed << " round " << round;
      expect_shadow("round " + std::to_string(round));
      seen.emplace_back(writer.doc.frontiers_under_lock(), values(writer.doc));
    }
    // Every version after the root comes back, and so does the latest.
    seen.emplace_back(shallow.frontiers_under_lock(), values(shallow));
    for (std::size_t jump = 0; jump < seen.size(); ++jump) {
      const auto& [at, expected] = seen[(jump * 5 + seed) % seen.size()];
      const auto checked = checkout_held(shallow, at);
      ASSERT_TRUE(checked) << "seed " << seed << ": " << checked.error().display();
      ASSERT_EQ(values(shallow), expected) << "seed " << seed << " jump " << jump;
      expect_shadow("jump " + std::to_string(jump));
    }
    shallow.unsubscribe(subscription);
  }
}

// The root moved an element after its last value was given; a value set
// beside the root (kept there by another exporter), older than that move but
// newer than the root's value, still wins.
TEST(ShallowSnapshotTest, ValueSetBesideTheRootWinsOverAnOlderRootValue) {
  SnapReplica writer(0x1000);
  SnapReplica other(0x2000);
  const testing::MovableListOps moves(writer.doc.get_movable_list("moves"));
  ASSERT_TRUE(moves.insert(0, SorvValue::i64(1)));
  ASSERT_TRUE(moves.insert(1, SorvValue::i64(2)));
  writer.doc.commit();
  other.receive(writer);
  ASSERT_TRUE(testing::MovableListOps(other.doc.get_movable_list("moves")).set(0, SorvValue::i64(10)));
  other.doc.commit();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(moves.move(0, 1));
    writer.doc.commit();
  }
  const Frontiers root = writer.doc.frontiers_under_lock();
  writer.receive(other);
  ASSERT_EQ(moves.values(), (std::vector<SorvValue>{SorvValue::i64(2), SorvValue::i64(10)}));
  SorvDoc shallow;
  const auto snapshot = shallow.import(testing::snapshot_keeping_root(writer.doc, root));
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(testing::MovableListOps(shallow.get_movable_list("moves")).values(), moves.values());
}

// The root's history deleted an element that the other peer, beside the
// root (kept there by another exporter), moved: its value went with the
// trimmed history, so the shallow document refuses the move. A set of such an element shows nothing and
// is taken.
TEST(ShallowSnapshotTest, EditsBesideTheRootOfElementsTheRootDeleted) {
  for (const bool move : {false, true}) {
    SnapReplica writer(0x1000);
    SnapReplica other(0x2000);
    const testing::MovableListOps moves(writer.doc.get_movable_list("moves"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(moves.insert(i, SorvValue::i64(i)));
    writer.doc.commit();
    other.receive(writer);
    ASSERT_TRUE(moves.remove(0));
    writer.doc.commit();
    ASSERT_TRUE(writer.doc.get_map("map").insert("root", SorvValue::i64(0)));
    writer.doc.commit();
    const Frontiers root = writer.doc.frontiers_under_lock();
    const testing::MovableListOps beside(other.doc.get_movable_list("moves"));
    ASSERT_TRUE(move ? beside.move(0, 2) : beside.set(0, SorvValue::i64(7)));
    other.doc.commit();
    writer.receive(other);
    SorvDoc shallow;
    const auto snapshot = shallow.import(testing::snapshot_keeping_root(writer.doc, root));
    if (move) {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error().kind(), SorvError::Kind::DecodeError);
      EXPECT_TRUE(shallow.oplog_vv().empty());
      continue;
    }
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    ASSERT_EQ(moves.values(), (std::vector<SorvValue>{SorvValue::i64(1), SorvValue::i64(2)}));
    EXPECT_EQ(testing::MovableListOps(shallow.get_movable_list("moves")).values(), moves.values());
    // Later edits still sync.
    ASSERT_TRUE(moves.move(1, 0));
    writer.doc.commit();
    ASSERT_TRUE(shallow.import(writer.doc.export_blob(ExportMode{ExportMode::Updates{shallow.oplog_vv()}}).value()));
    EXPECT_EQ(testing::MovableListOps(shallow.get_movable_list("moves")).values(), moves.values());
  }
}

// Our own export moves the requested root back to where every later change
// was made knowing it: the other peer's inserts, made beside the writer's
// delete of "ab" and counting "ab" in their positions, land where they were put.
TEST(ShallowSnapshotTest, ExportMovesTheRootBeforeChangesMadeBesideIt) {
  SnapReplica writer(0x1000);
  ASSERT_TRUE(writer.doc.get_text("text")->insert(0, "abcdefgh", IndexKind::Unicode));
  ListHandler list = writer.doc.get_list("list");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(list.push(SorvValue::i64(i)));
  writer.doc.commit();
  const Frontiers base = writer.doc.frontiers_under_lock();
  SnapReplica other(0x2000);
  other.receive(writer);
  ASSERT_TRUE(writer.doc.get_text("text")->delete_text(0, 2, IndexKind::Unicode));
  ASSERT_TRUE(list.delete_range(0, 2));
  writer.doc.commit();
  const Frontiers root = writer.doc.frontiers_under_lock();
  ASSERT_TRUE(other.doc.get_text("text")->insert(4, "XY", IndexKind::Unicode));
  ASSERT_TRUE(other.doc.with_txn(
      [&](Transaction& t) { return other.doc.get_list("list").insert_with_txn(t, 4, SorvValue::i64(40)); }));
  other.doc.commit();
  writer.receive(other);
  ASSERT_EQ(writer.doc.get_text("text")->to_string(), "cdXYefgh");
  const Frontiers merged = writer.doc.frontiers_under_lock();
  std::vector<SorvDoc> copies(2);
  for (int i = 0; i < 2; ++i) {
    const Bytes blob = writer.doc
                           .export_blob(i == 0 ? ExportMode{ExportMode::ShallowSnapshot{root}}
                                               : ExportMode{ExportMode::StateOnly{merged}})
                           .value();
    EXPECT_EQ(SorvDoc::decode_import_blob_meta(blob, true)->start_frontiers, base);
    const auto imported = copies[i].import(blob);
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_EQ(copies[i].get_text("text")->to_string(), "cdXYefgh");
    EXPECT_EQ(copies[i].get_list("list").values(), list.values());
  }
  ASSERT_TRUE(writer.doc.get_text("text")->insert(3, "Z", IndexKind::Unicode));
  ASSERT_TRUE(writer.doc.with_txn([&](Transaction& t) { return list.insert_with_txn(t, 1, SorvValue::i64(10)); }));
  writer.doc.commit();
  for (SorvDoc& copy : copies) {
    const auto synced = copy.import(writer.doc.export_blob(ExportMode{ExportMode::Updates{copy.oplog_vv()}}).value());
    ASSERT_TRUE(synced) << synced.error().display();
    EXPECT_EQ(copy.get_text("text")->to_string(), writer.doc.get_text("text")->to_string());
    EXPECT_EQ(copy.get_list("list").values(), list.values());
  }
}

TEST(ShallowSnapshotTest, TrimmedHistoryIsRefused) {
  SorvDoc a;
  ASSERT_TRUE(a.get_map("m").insert("x", SorvValue::i64(1)));
  a.commit();
  SorvDoc behind;
  ASSERT_TRUE(behind.import(a.export_blob(ExportMode{ExportMode::Snapshot{}}).value()));
  const Frontiers early = a.frontiers_under_lock();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.get_map("m").insert("y" + std::to_string(i), SorvValue::i64(i)));
    a.commit();
  }
  SorvDoc shallow;
  ASSERT_TRUE(shallow.import(
      a.export_blob(ExportMode{ExportMode::ShallowSnapshot{a.frontiers_under_lock()}}).value()));
  // A change made on the old version rests on history the shallow document dropped.
  ASSERT_TRUE(behind.get_map("m").insert("z", SorvValue::i64(9)));
  behind.commit();
  const auto from_behind = shallow.import(behind.export_blob(ExportMode{ExportMode::Updates{}}).value());
  ASSERT_FALSE(from_behind);
  EXPECT_EQ(from_behind.error(), SorvError(SorvError::Kind::ImportUpdatesThatDependsOnOutdatedVersion));
  // Checking out before the root is refused.
  CommitOptions options;
  options.renew_after_commit = false;
  SorvDoc::CommitOutcome held = shallow.commit_internal(std::move(options), true);
  const auto checked = shallow.checkout_state(early, false, InternalString("checkout"), TriggerKind::Checkout);
  held.slot.reset();
  shallow.renew_txn_if_auto_commit(std::move(held.options));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), SorvError(SorvError::Kind::SwitchToVersionBeforeShallowRoot));
  // A snapshot at a version of a shallow document is refused.
  const auto at = shallow.export_blob(ExportMode{ExportMode::SnapshotAt{shallow.frontiers_under_lock()}});
  ASSERT_FALSE(at);
  EXPECT_NE(at.error().display().find("fork_at on shallow docs"), std::string::npos) << at.error().display();
}

}  // namespace
}  // namespace velkor::docengine
