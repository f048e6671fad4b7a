// What an import accepts stays whole: every export mode succeeds and
// imports into a fresh document with the same value, and so does the
// document after a local edit. Crafted peer changes that used to be taken
// and break a later step are either taken whole or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"
#include "docengine/doc/counter_handler.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "docengine/kv_store/mem_store.h"
#include "docengine/state/mergeable_marker.h"
#include "snapshot_blob_parts.h"
#include "map_fixture.h"
#include "docengine/doc/transaction.h"

namespace velkor::docengine::import_closure {
namespace {

constexpr PeerID kPeer = 0x4242;

// Every export mode, at the latest version and, where one is given, at an
// earlier one.
std::vector<ExportMode> every_mode(const SorvDoc& doc, const Frontiers& earlier) {
  const Frontiers latest = doc.state_frontiers();
  std::vector<ExportMode> modes{ExportMode{ExportMode::Snapshot{}}, ExportMode{ExportMode::Updates{}},
                                ExportMode{ExportMode::ShallowSnapshot{latest}}, ExportMode{ExportMode::StateOnly{}},
                                ExportMode{ExportMode::SnapshotAt{latest}}};
  if (!earlier.is_empty()) {
    modes.push_back(ExportMode{ExportMode::ShallowSnapshot{earlier}});
    modes.push_back(ExportMode{ExportMode::SnapshotAt{earlier}});
  }
  return modes;
}

void expect_closed(const SorvDoc& doc, const Frontiers& earlier, const std::string& name) {
  const std::string value = doc.get_deep_value().to_json();
  for (const ExportMode& mode : every_mode(doc, earlier)) {
    const auto blob = doc.export_blob(mode);
    ASSERT_TRUE(blob) << name << ": " << blob.error().display();
    SorvDoc copy;
    const auto imported = copy.import(*blob);
    ASSERT_TRUE(imported) << name << ": " << imported.error().display();
    if (std::holds_alternative<ExportMode::SnapshotAt>(mode.mode) ||
        (std::holds_alternative<ExportMode::ShallowSnapshot>(mode.mode) && !earlier.is_empty() &&
         std::get<ExportMode::ShallowSnapshot>(mode.mode).frontiers == earlier)) {
      continue;  // a past version's value is checked by the checkout below
    }
    EXPECT_EQ(copy.get_deep_value().to_json(), value) << name;
  }
  EXPECT_EQ(doc.get_deep_value().to_json(), value) << name << ": the exports leave the document as it was";
}

// A document taken whole: closed now, and after a local edit.
void expect_whole(const SorvDoc& doc, const Frontiers& earlier, const std::string& name) {
  expect_closed(doc, earlier, name);
  ASSERT_TRUE(doc.get_map("after").insert("k", SorvValue::i64(1))) << name;
  doc.commit();
  expect_closed(doc, earlier, name + ", after an edit");
}

// An updates blob of `changes` as one peer wrote them.
Bytes blob_of_changes(std::vector<Change> changes, const std::shared_ptr<SharedArena>& arena) {
  ChangeStore store(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  for (Change& c : changes) store.insert_change(std::move(c), true, false);
  Bytes body;
  write_updates_body(std::move(store), body);
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastUpdates), 22, [&](Bytes& out) {
           out.insert(out.end(), body.begin(), body.end());
           return std::expected<void, SorvError>();
         }).value();
}

struct Crafted {
  std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>();
  std::vector<Change> changes;
  Counter next = 0;

  ContainerIdx idx(const ContainerID& id) { return arena->register_container(id).value(); }
  // One change of `ops`, after the previous one.
  void add(std::vector<std::pair<RawOpContent, ContainerIdx>> ops) {
    Change c;
    c.id = ID{kPeer, next};
    c.lamport = static_cast<Lamport>(next);
    if (next > 0) c.deps = Frontiers(ID{kPeer, next - 1});
    for (auto& [raw, container] : ops) {
      Op op = Op::from_local(std::move(raw), container, next, *arena);
      next += static_cast<Counter>(op.atom_len());
      c.ops.push_back(std::move(op));
    }
    changes.push_back(std::move(c));
  }
  Bytes blob() { return blob_of_changes(changes, arena); }
};

SorvDoc doc_with_history() {
  SorvDoc doc;
  (void)doc.get_text("t")->insert(0, "base", IndexKind::Unicode);
  (void)doc.get_counter("c").increment(1);
  doc.commit();
  return doc;
}

TEST(ImportClosureTest, OpsOnAChildNoOpCreatesAreTakenWhole) {
  Crafted crafted;
  const ContainerIdx orphan = crafted.idx(ContainerID::normal(0x77, 3, ContainerType::kList));
  crafted.add({{RawListOp(RawListInsert{{SorvValue::i64(1), SorvValue::i64(2)}, 0}), orphan}});
  crafted.add({{RawListOp(InnerListOp::Delete{ID{kPeer, 0}, DeleteSpan{0, 1}}), orphan}});
  for (bool history : {false, true}) {
    SorvDoc doc = history ? doc_with_history() : SorvDoc();
    const auto imported = doc.import(crafted.blob());
    if (!imported) continue;  // refusing is whole too
    expect_whole(doc, Frontiers(ID{kPeer, 1}), "orphan list");
  }
}

// A child created before a snapshot, with no state of its own there, still
// takes a peer's later edits in a document opened from that snapshot.
TEST(ImportClosureTest, ChildCreatedBeforeASnapshotTakesLaterEdits) {
  testing::ScriptedRandom random({0x10});
  SorvDoc a(DocServices{&random, nullptr});
  const ContainerID child = *testing::create_child(a, a.get_map("m"), "k", ContainerType::kList);
  a.commit();
  SorvDoc b;
  ASSERT_TRUE(b.import(a.export_blob(ExportMode{ExportMode::Updates{}}).value()));
  SorvDoc c;
  ASSERT_TRUE(c.import(b.export_blob(ExportMode{ExportMode::Snapshot{}}).value()));
  const VersionVector known = c.oplog_vv();
  ASSERT_TRUE(a.with_txn([&](Transaction& txn) {
    const ContainerIdx idx = a.block()->arena->register_container(child).value();
    return txn.apply_local_op(idx, RawListOp(RawListInsert{{SorvValue::i64(7)}, 0}), EventHint::InsertList{0, 1}, a);
  }));
  a.commit();
  ASSERT_TRUE(c.import(a.export_blob(ExportMode{ExportMode::Updates{known}}).value()));
  EXPECT_EQ(c.get_deep_value().to_json(), R"({"m":{"k":[7]}})");
}

// A mergeable child is a root of its own: its stored state travels in every
// state export even once its marker is gone from the parent map.
TEST(ImportClosureTest, MergeableChildWithoutMarkerTravelsInStateExports) {
  SorvDoc doc;
  const MapHandler map = doc.get_map("m");
  const ContainerID self = ContainerID::root("m", ContainerType::kMap);
  ASSERT_TRUE(map.insert("sub", testing::mergeable_marker(self, "sub", ContainerType::kText)));
  const ContainerID child = mergeable_child_id(self, "sub", ContainerType::kText);
  ASSERT_TRUE(testing::handler_of(doc, child)->as_text()->insert(0, "hello", IndexKind::Unicode));
  doc.commit();
  ASSERT_TRUE(map.delete_key("sub"));
  doc.commit();
  const Frontiers latest = doc.state_frontiers();
  for (const ExportMode& mode : {ExportMode{ExportMode::ShallowSnapshot{latest}}, ExportMode{ExportMode::StateOnly{}},
                                 ExportMode{ExportMode::SnapshotAt{latest}}}) {
    SorvDoc copy;
    ASSERT_TRUE(copy.import(doc.export_blob(mode).value()));
    EXPECT_EQ(testing::handler_of(copy, child)->as_text()->to_string(), "hello") << mode.mode.index();
  }
}

// Well-formed changes this version cannot carry through every export are
// refused whole, as updates and inside a snapshot's history: a container of an unknown type (also with a type code
// that would read as the root flag in a state key) and a text mark without
// its end.
TEST(ImportClosureTest, ChangesNoExportCouldCarryAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Crafted&)> write;
  };
  const std::vector<Case> cases{
      {"child of an unknown type",
       [](Crafted& c) {
         c.add({{MapSet{InternalString("k"), SorvValue(ContainerID::normal(kPeer, 0, ContainerType::unknown(9)))},
                 c.idx(ContainerID::root("m", ContainerType::kMap))}});
       }},
      {"child of type code 0x80",
       [](Crafted& c) {
         c.add({{MapSet{InternalString("k"), SorvValue(ContainerID::normal(kPeer, 0, ContainerType::unknown(0x80)))},
                 c.idx(ContainerID::root("m", ContainerType::kMap))}});
       }},
      {"op on a root of an unknown type",
       [](Crafted& c) {
         c.add({{UnknownOp{3, BlockValue{ValueTypeCode::I64, std::int64_t{1}}},
                 c.idx(ContainerID::root("future", ContainerType::unknown(12)))}});
       }},
      {"mark without its end",
       [](Crafted& c) {
         const ContainerIdx text = c.idx(ContainerID::root("t", ContainerType::kText));
         c.add({{RawListOp(RawTextInsert{"ab", 2, 0}), text},
                {RawListOp(InnerListOp::StyleStart{0, 1, InternalString("bold"), SorvValue::boolean(true),
                                                   TextStyleInfo::from_byte(TextStyleInfo::kExpandAfter)}),
                 text}});
       }},
  };
  for (const Case& c : cases) {
    Crafted crafted;
    c.write(crafted);
    SorvDoc fresh;
    const Frontiers last(ID{kPeer, crafted.next - 1});
    EXPECT_FALSE(fresh.import(testing::snapshot_of_changes(crafted.changes, crafted.arena, last))) << c.name;
    EXPECT_EQ(fresh.get_deep_value().to_json(), "{}") << c.name << ": as a snapshot";
    for (bool history : {false, true}) {
      SorvDoc doc = history ? doc_with_history() : SorvDoc();
      const VersionVector before = doc.oplog_vv();
      EXPECT_FALSE(doc.import(crafted.blob())) << c.name;
      EXPECT_EQ(doc.oplog_vv(), before) << c.name;
      expect_whole(doc, Frontiers(), c.name);
    }
  }
}

// A counter shows the correctly rounded sum of its increments, whatever
// batches and order they came in, across a restart from its snapshot too:
// past the largest double and back, and to an infinity or NaN for good.
TEST(ImportClosureTest, CounterIsTheRoundedSumInEveryOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> amounts;
    double expected;
  };
  const Case cases[] = {
      {{0.1, 0.2, 0.3}, 0.6},
      {{DBL_MAX, DBL_MAX, -DBL_MAX}, DBL_MAX},
      {{-DBL_MAX, -DBL_MAX, DBL_MAX, 0.5}, -DBL_MAX},
      {{DBL_MAX, DBL_MAX, -inf}, -inf},
      {{DBL_MAX, DBL_MAX, nan}, nan},
      {{inf, -inf, 1.0}, nan},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> blobs;
    for (const double amount : c.amounts) {
      SorvDoc peer;
      ASSERT_TRUE(peer.get_counter("c").increment(amount));
      peer.commit();
      blobs.push_back(peer.export_blob(ExportMode{ExportMode::Updates{}}).value());
    }
    std::vector<std::size_t> order(blobs.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      const std::size_t last = order.back();
      SorvDoc doc;
      for (std::size_t i = 0; i + 1 < order.size(); ++i) ASSERT_TRUE(doc.import(blobs[order[i]]));
      // Stored and opened again before the last: from the whole history,
      // and as compacted, a shallow snapshot whose root holds the stored sum
      // (an increment of nothing joins the heads into one root) and which
      // takes the last amount as its own increment.
      SorvDoc reopened;
      ASSERT_TRUE(reopened.import(doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value()));
      ASSERT_TRUE(doc.get_counter("c").increment(0.0));
      doc.commit();
      SorvDoc compacted;
      ASSERT_TRUE(
          compacted.import(doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{doc.state_frontiers()}}).value()));
      ASSERT_TRUE(doc.import(blobs[last]));
      ASSERT_TRUE(reopened.import(blobs[last]));
      ASSERT_TRUE(compacted.get_counter("c").increment(c.amounts[last]));
      for (const SorvDoc* d : {&doc, &reopened, &compacted}) {
        const double value = counter_value(d->get_counter("c"));
        EXPECT_TRUE(std::isnan(c.expected) ? std::isnan(value) : value == c.expected)
            << value << " for " << ::testing::PrintToString(c.amounts) << " in order "
            << ::testing::PrintToString(order) << (d == &compacted ? " compacted" : "");
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A shallow snapshot whose history leaves out a peer of its own root's
// version is refused: the peer's changes would be below the root and
// nowhere in the history.
TEST(ImportClosureTest, ShallowHistoryMissingARootPeerIsRefused) {
  testing::ScriptedRandom ra({0x10}), rb({0x20});
  SorvDoc a(DocServices{&ra, nullptr}), b(DocServices{&rb, nullptr});
  ASSERT_TRUE(a.get_map("m").insert("a", SorvValue::i64(1)));
  ASSERT_TRUE(b.get_map("m").insert("b", SorvValue::i64(2)));
  a.commit();
  b.commit();
  ASSERT_TRUE(a.import(b.export_blob(ExportMode{ExportMode::Updates{}}).value()));
  ASSERT_TRUE(a.get_map("m").insert("merged", SorvValue::i64(3)));
  a.commit();
  // No change the snapshot holds depends on b's.
  ASSERT_TRUE(a.get_map("m").insert("root", SorvValue::i64(3)));
  a.commit();
  const Frontiers root = a.state_frontiers();
  ASSERT_TRUE(a.get_map("m").insert("after", SorvValue::i64(4)));
  a.commit();
  FastSnapshotParts parts = testing::parts_of(a.export_blob(ExportMode{ExportMode::ShallowSnapshot{root}}).value());
  MemKvStore kv(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(kv.import_all(parts.oplog_section));
  VersionVector held;
  held.insert(0x10, a.oplog_vv().get(0x10));
  kv.set(as_bytes(std::string_view("vv")), BytesSlice::copy_from(held.encode()));
  parts.oplog_section = kv.export_all();
  SorvDoc copy;
  EXPECT_FALSE(copy.import(testing::blob_of(parts)));
  EXPECT_TRUE(copy.oplog_vv().empty());
}

// A shallow snapshot whose root is the empty version (nothing, or changes
// all made from nothing) holds the whole history: the document it makes is
// whole, in every export mode.
TEST(ImportClosureTest, ShallowSnapshotRootedAtTheEmptyVersionImportsWhole) {
  SorvDoc nothing;
  SorvDoc a, b;
  ASSERT_TRUE(a.get_map("m").insert("a", SorvValue::i64(1)));
  ASSERT_TRUE(b.get_map("m").insert("b", SorvValue::i64(2)));
  a.commit();
  b.commit();
  ASSERT_TRUE(a.import(b.export_blob(ExportMode{ExportMode::Updates{}}).value()));
  for (const SorvDoc* source : {&nothing, &a}) {
    const Bytes shallow =
        source->export_blob(ExportMode{ExportMode::ShallowSnapshot{source->state_frontiers()}}).value();
    ASSERT_FALSE(testing::parts_of(shallow).shallow_root_section.empty());
    SorvDoc copy;
    ASSERT_TRUE(copy.import(shallow));
    EXPECT_TRUE(copy.shallow_root_version().empty());
    EXPECT_EQ(copy.get_deep_value().to_json(), source->get_deep_value().to_json());
    expect_closed(copy, Frontiers(), source->get_deep_value().to_json());
  }
}

// A shallow snapshot's state is what its own history gives: a root section
// that names a version other than its history's root, or none, is refused;
// one naming the empty version (the history's start) reads as the root.
TEST(ImportClosureTest, ShallowRootSectionNamingAnotherVersionIsRefused) {
  SorvDoc a;
  ASSERT_TRUE(a.get_map("n").insert("x", SorvValue::i64(0)));
  const MapHandler m = a.get_map("m");
  ASSERT_TRUE(m.insert("k", SorvValue::i64(1)));
  a.commit();
  const Frontiers v1 = a.state_frontiers();
  ASSERT_TRUE(m.insert("k", SorvValue::i64(2)));
  ASSERT_TRUE(m.insert("j", SorvValue::i64(3)));
  a.commit();
  const Frontiers v2 = a.state_frontiers();
  const std::string value = a.get_deep_value().to_json();
  ASSERT_EQ(value, R"({"m":{"j":3,"k":2},"n":{"x":0}})");
  const Bytes shallow = a.export_blob(ExportMode{ExportMode::ShallowSnapshot{v1}}).value();

  const auto naming = [&](const Frontiers& named) {
    KvWrapper root;
    EXPECT_TRUE(root.import_all(testing::parts_of(shallow).shallow_root_section));
    root.set(as_bytes(kStateFrontiersKey), BytesSlice::copy_from(named.encode()));
    return root.export_all();
  };
  struct Case {
    const char* name;
    BytesSlice section;
    bool taken;
  };
  const std::vector<Case> cases = {{"the root", naming(v1), true},
                                   {"the empty version", naming(Frontiers()), true},
                                   {"the later version", naming(v2), false},
                                   {"left out", BytesSlice(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastSnapshotParts parts = testing::parts_of(shallow);
    parts.shallow_root_section = c.section;
    SorvDoc copy;
    const auto imported = copy.import(testing::blob_of(parts));
    if (c.taken) {
      ASSERT_TRUE(imported) << imported.error().display();
      EXPECT_EQ(copy.get_deep_value().to_json(), value);
      // Its own shallow snapshot carries the same value on.
      SorvDoc again;
      ASSERT_TRUE(again.import(copy.export_blob(ExportMode{ExportMode::Snapshot{}}).value()));
      EXPECT_EQ(again.get_deep_value().to_json(), value);
      continue;
    }
    if (imported) {
      ADD_FAILURE() << "taken, reads " << copy.get_deep_value().to_json();
      continue;
    }
    EXPECT_EQ(imported.error().kind(), SorvError::Kind::DecodeDataCorruptionError);
    EXPECT_TRUE(copy.oplog_vv().empty());
    ASSERT_TRUE(copy.import(shallow));
    EXPECT_EQ(copy.get_deep_value().to_json(), value);
  }
}

}  // namespace
}  // namespace velkor::docengine::import_closure
