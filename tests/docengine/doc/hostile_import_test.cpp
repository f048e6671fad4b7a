// Imports of damaged or crafted blobs: each fails cleanly and leaves the
// document as it was; a valid blob still imports afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"
#include "docengine/doc/counter_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/snapshot_blob_parts.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kHostile = 0x666;

// Frames a body as an updates blob with a checksum computed for these very bytes. A damaged body
// therefore gets past the header check and reaches the decoder, which is what these tests are
// after.
Bytes blob_with_body(ByteView body) {
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastUpdates), 22, [&](Bytes& out) {
           out.insert(out.end(), body.begin(), body.end());
           return std::expected<void, SorvError>();
         }).value();
}

// An updates blob holding `changes` as one peer wrote them.
Bytes blob_of_changes(std::vector<Change> changes, const std::shared_ptr<SharedArena>& arena) {
  // The changes go straight into a bare store instead of a document, so edits no document would
  // produce can still be written out. The arena must be the one the ops were built with, since
  // they refer to containers by its indices.
  ChangeStore store(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  for (Change& c : changes) store.insert_change(std::move(c), true, false);
  Bytes body;
  write_updates_body(std::move(store), body);
  return blob_with_body(body);
}

// What a refused import must not alter. Equality compares every field, so a change in the version,
// the text, the operation count or the counter shows up.
struct Snapshot {
  VersionVector vv;
  std::string text;
  std::int64_t ops = 0;
  double counter = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Target {
  Target() : random({0x77}), doc(DocServices{&random, nullptr}) {
    (void)doc.get_text("t")->insert(0, "stable", IndexKind::Unicode);
    (void)doc.get_counter("c").increment(2);
    doc.commit();
  }
  Snapshot snapshot() const {
    return {doc.oplog_vv(), doc.get_text("t")->to_string(), doc.operation_count(), counter_value(doc.get_counter("c"))};
  }
  // Declared ahead of the document, which is constructed with a pointer to it, and so destroyed
  // after it.
  testing::ScriptedRandom random;
  SorvDoc doc;
};

// A valid blob from another peer that the target can take afterwards.
Bytes valid_blob() {
  testing::ScriptedRandom random({0x55});
  SorvDoc other(DocServices{&random, nullptr});
  (void)other.get_text("t")->insert(0, "ok", IndexKind::Unicode);
  // There is no explicit commit before the export; the tests that later look for "ok" rely on the
  // export including the insert still in the transaction.
  return other.export_blob(ExportMode{ExportMode::Updates{}}).value();
}

void expect_refused_and_unchanged(Target& target, const Bytes& blob, const std::string& name) {
  const Snapshot before = target.snapshot();
  auto outcome = target.doc.import(blob);
  if (outcome.has_value()) return;  // some mutations still form valid changes
  EXPECT_EQ(target.snapshot(), before) << name << ": " << outcome.error().display();
}

TEST(HostileImportTest, MutatedBodiesWithRecomputedChecksum) {
  testing::ScriptedRandom random({kHostile});
  // Multi-byte text, a deletion and a counter op give the body different kinds of content for the
  // mutations to hit.
  SorvDoc source(DocServices{&random, nullptr});
  (void)source.get_text("t")->insert(0, "héllo wörld", IndexKind::Unicode);
  source.commit();
  (void)source.get_text("t")->delete_text(2, 3, IndexKind::Unicode);
  (void)source.get_counter("c").increment(5);
  const Bytes blob = source.export_blob(ExportMode{ExportMode::Updates{}}).value();
  // The first 22 bytes are the header. They are dropped because blob_with_body writes a new one
  // for each mutated body.
  const Bytes body(blob.begin() + 22, blob.end());
  // The seed is fixed and the output of this generator is set by the C++ standard, so a failing
  // round can be repeated from the trace.
  std::mt19937 rng(20261214);
  Target target;
  for (int round = 0; round < 300; ++round) {
    Bytes mutated = body;
    const std::size_t at = rng() % mutated.size();
    // Rounds 4, 9, 14 and so on cut the body short, 60 of the 300; the others overwrite one byte.
    // The cut position is below the size, so it always removes something and may leave an empty
    // body.
    if (round % 5 == 4) {
      mutated.resize(at);
    } else {
      mutated[at] = static_cast<std::uint8_t>(rng());
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", byte " + std::to_string(at));
    // A new target each round keeps a mutation that happens to import from affecting the rounds
    // after it.
    Target fresh;
    expect_refused_and_unchanged(fresh, blob_with_body(mutated), "mutation");
  }
  ASSERT_TRUE(target.doc.import(valid_blob()).has_value());
  // Both peers inserted at position 0 without knowing of each other, so only the merged length is
  // checked, not which text comes first.
  EXPECT_EQ(target.doc.get_text("t")->to_string().size(), std::string("stableok").size());
}

TEST(HostileImportTest, CraftedChangesAreRefused) {
  const auto arena = std::make_shared<SharedArena>();
  const ContainerIdx text = arena->register_container(ContainerID::root("t", ContainerType::kText)).value();
  const ContainerIdx counter = arena->register_container(ContainerID::root("c", ContainerType::kCounter)).value();
  auto change = [&](Counter counter_at, Lamport lamport, Frontiers deps, RawOpContent raw, ContainerIdx idx) {
    Change c;
    c.id = ID{kHostile, counter_at};
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.ops.push_back(Op::from_local(std::move(raw), idx, counter_at, *arena));
    return c;
  };
  auto insert = [](std::uint32_t pos, std::string s) {
    // The byte size also serves as the text length, which holds only while the strings are ASCII.
    const auto n = static_cast<std::uint32_t>(s.size());
    return RawOpContent(RawListOp(RawTextInsert{std::move(s), n, pos}));
  };
  // Position and length are signed, which is what lets a case ask for a deletion at -4.
  auto remove = [](std::int64_t pos, std::int64_t len, ID target) {
    return RawOpContent(RawListOp(InnerListOp::Delete{target, DeleteSpan{pos, len}}));
  };
  struct Case {
    std::string name;
    std::vector<Change> changes;
  };
  // Inserting "ab" uses counters 0 and 1, so a following change starts at counter 2 and normally
  // depends on counter 1. The predecessor case starts at 2 with no dependency at all, while the
  // deletions have correct dependencies and are wrong only in their span.
  const std::vector<Case> cases{
      {"insert past the end", {change(0, 0, {}, insert(99, "x"), text)}},
      {"delete past the end", {change(0, 0, {}, insert(0, "ab"), text), change(2, 2, Frontiers(ID{kHostile, 1}),
                                                                               remove(1, 5, ID{kHostile, 1}), text)}},
      {"delete at a negative position", {change(0, 0, {}, insert(0, "ab"), text),
                                         change(2, 2, Frontiers(ID{kHostile, 1}), remove(-4, 1, ID{kHostile, 0}), text)}},
      {"skips its own predecessor", {change(0, 0, {}, insert(0, "ab"), text), change(2, 2, {}, insert(0, "c"), text)}},
      {"text op on a counter", {change(0, 0, {}, insert(0, "ab"), counter)}},
  };
  for (const Case& c : cases) {
    // Inside a snapshot's op log the same changes are refused as well, and
    // the receiving document stays empty.
    SorvDoc empty;
    // The end counter is exclusive: a change holding only "ab" ends at 2, so its last op is
    // counter 1.
    const Frontiers last(ID{kHostile, c.changes.back().ctr_end() - 1});
    EXPECT_FALSE(empty.import(testing::snapshot_of_changes(c.changes, arena, last)).has_value()) << c.name;
    EXPECT_TRUE(empty.oplog_vv().empty()) << c.name;
    EXPECT_EQ(empty.get_deep_value().to_json(), "{}") << c.name;

    Target target;
    const Snapshot before = target.snapshot();
    // The changes are passed by value, so the function moves from its own copy and the case stays
    // intact.
    auto outcome = target.doc.import(blob_of_changes(c.changes, arena));
    EXPECT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(target.snapshot(), before) << c.name;
    ASSERT_TRUE(target.doc.import(valid_blob()).has_value()) << c.name;
    // Six characters of "stable" and two of "ok": the refused import neither added text nor
    // stopped the later one from applying.
    EXPECT_EQ(target.doc.get_text("t")->len_unicode(), 8U) << c.name;
  }
}

// Snapshots whose history names a container no state table can key, or
// holds records under keys the history does not know, are corrupt: the
// document takes nothing and goes on exporting and editing.
TEST(HostileImportTest, SnapshotsNoTableCanHoldAreRefused) {
  const Bytes plain = valid_blob();
  SorvDoc source;
  ASSERT_TRUE(source.import(plain).has_value());
  // Starts from a sound snapshot and adds one record to its history table, so the unknown key is
  // the only thing that can cause the refusal.
  const Bytes junk_last = testing::snapshot_with_history(
      source.export_blob(ExportMode{ExportMode::Snapshot{}}).value(),
      [](const KvWrapper& history) { history.set(Bytes(13, 0xFF), BytesSlice::copy_from(Bytes(4096, 0))); });
  struct Case {
    const char* name;
    Bytes blob;
    bool refused;
  };
  // The id adds four bytes to the name. 65531 gives 65535, the largest length 16 bits can hold,
  // and one byte more gives 65536, so the two cases sit on either side of the limit.
  const Case cases[] = {
      {"root name of 65531 bytes: its id is a 65535-byte key", testing::snapshot_naming_root(65531), false},
      {"root name of 65532 bytes", testing::snapshot_naming_root(65532), true},
      {"history record under an unknown key", junk_last, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SorvDoc doc;
    const auto imported = doc.import(c.blob);
    EXPECT_EQ(imported.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(imported.error().kind(), SorvError::Kind::DecodeDataCorruptionError);
      EXPECT_EQ(doc.oplog_vv(), VersionVector());
    }
    // Runs for accepted and refused blobs alike. For the accepted one it shows that the longest
    // permitted name can also be written back out, in a full and in a shallow snapshot.
    ASSERT_TRUE(doc.export_blob(ExportMode{ExportMode::Snapshot{}}).has_value());
    ASSERT_TRUE(doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{doc.frontiers_under_lock()}}).has_value());
    ASSERT_TRUE(doc.get_map("m").insert("k", SorvValue::i64(1)).has_value());
    doc.commit();
    ASSERT_TRUE(doc.import(plain).has_value());
    EXPECT_EQ(doc.get_text("t")->to_string(), "ok");
  }
}

// A snapshot's op log states its Lamport times; those its causal history
// cannot explain are refused (the updates path computes them instead).
TEST(HostileImportTest, SnapshotLamportsFollowTheirHistory) {
  const auto arena = std::make_shared<SharedArena>();
  const ContainerIdx text = arena->register_container(ContainerID::root("t", ContainerType::kText)).value();
  // The Lamport time is whatever the caller states, so a case can contradict its own dependencies.
  // The content is the same valid one-character insert each time, which leaves the causal data as
  // the only difference.
  auto change = [&](PeerID peer, Counter at, Lamport lamport, Frontiers deps) {
    Change c;
    c.id = ID{peer, at};
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.ops.push_back(Op::from_local(RawOpContent(RawListOp(RawTextInsert{"x", 1, 0})), text, at, *arena));
    return c;
  };
  constexpr PeerID kOther = 0x777;
  struct Case {
    std::string name;
    std::vector<Change> changes;
    Frontiers frontiers;
    bool accepted;
  };
  // A change with no dependencies must state Lamport 0, and otherwise one more than the highest
  // among its dependencies. The honest pair has 0 and then 1; stating 9 or 0 for the second is
  // refused. In the last case Lamport 1 does fit the dependency at 0, so the refusal comes from
  // counter 1 not having counter 0 in its history.
  const std::vector<Case> cases{
      {"honest", {change(kHostile, 0, 0, {}), change(kOther, 0, 1, Frontiers(ID{kHostile, 0}))},
       Frontiers(ID{kOther, 0}), true},
      {"first change at 2^31 + 100", {change(kHostile, 0, (Lamport{1} << 31) + 100, {})}, Frontiers(ID{kHostile, 0}),
       false},
      {"first change at 2^32 - 6", {change(kHostile, 0, UINT32_MAX - 5, {})}, Frontiers(ID{kHostile, 0}), false},
      {"above its dependency", {change(kHostile, 0, 0, {}), change(kOther, 0, 9, Frontiers(ID{kHostile, 0}))},
       Frontiers(ID{kOther, 0}), false},
      {"level with its dependency", {change(kHostile, 0, 0, {}), change(kOther, 0, 0, Frontiers(ID{kHostile, 0}))},
       Frontiers(ID{kOther, 0}), false},
      // Counter 1 resting on another peer's op that does not know counter 0.
      {"skips its own predecessor",
       {change(kHostile, 0, 0, {}), change(kOther, 0, 0, {}), change(kHostile, 1, 1, Frontiers(ID{kOther, 0}))},
       Frontiers(ID{kHostile, 1}), false},
  };
  for (const Case& c : cases) {
    SorvDoc doc;
    EXPECT_EQ(doc.import(testing::snapshot_of_changes(c.changes, arena, c.frontiers)).has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_TRUE(doc.oplog_vv().empty()) << c.name;
    }
  }
}

TEST(HostileImportTest, CounterNearTheLimitsSumsExactly) {
  Target a;
  testing::ScriptedRandom random({0x88});
  SorvDoc b(DocServices{&random, nullptr});
  (void)b.get_counter("c").increment(2147483647.0);
  (void)b.get_counter("c").increment(-2147483648.0);
  ASSERT_TRUE(a.doc.import(b.export_blob(ExportMode{ExportMode::Updates{}}).value()).has_value());
  // The two increments add up to -1, and the target already held 2, which gives 1. Both operands
  // lie at the ends of the signed 32-bit range and are exact as doubles, so no rounding is
  // involved.
  EXPECT_DOUBLE_EQ(counter_value(a.doc.get_counter("c")), 1.0);
}

}  // namespace
}  // namespace velkor::docengine
