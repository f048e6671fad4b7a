// Lists through ListHandler and movable lists through raw ops: the handler's
// edge cases, and seeded convergence of replicas exchanging updates.
#include "docengine/doc/list_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "docengine/doc/export_blob.h"
#include "docengine/doc/observer.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "event_shadow.h"
#include "movable_list_ops.h"

namespace velkor::docengine {
namespace {

using testing::MovableListOps;
using testing::ScriptedRandom;

// Drives a plain list and a movable list inside small replicas whose peer ids are fixed, so runs
// repeat. The first tests check bounds, refused values and refused imports one call at a time. The
// seeded test lets several replicas edit apart, swaps their update blobs in shuffled orders, and
// compares the lists with each other and with a shadow value built from events. A replica must
// outlive its subscription and stay at one address, because the event callback holds a pointer to
// it.
SorvValue num(std::int64_t i) { return SorvValue::i64(i); }

// A replica; with `shadowed`, its own events build a shadow value (crafted
// ops of unknown elements give events no shadow can follow).
struct ListReplica {
  explicit ListReplica(PeerID peer, bool shadowed = false) : random({peer}), doc(DocServices{&random, nullptr}) {
    if (shadowed) subscription = doc.subscribe_root([this](const DiffEvent& event) { shadow.apply(event); });
  }
  // Unsubscribes while all members are still alive. Members are destroyed in reverse order, so
  // shadow goes before doc, and a callback arriving in between would write to a dead object.
  ~ListReplica() {
    if (subscription) doc.unsubscribe(*subscription);
  }
  // Declared before doc because doc is constructed with a pointer to it and has to be destroyed
  // first.
  ScriptedRandom random;
  SorvDoc doc;
  testing::EventShadow shadow;
  std::optional<Observer::Registration> subscription;

  ListHandler list() const { return doc.get_list("list"); }
  MovableListOps moves() const { return MovableListOps(doc.get_movable_list("moves")); }
  // A failed export is recorded as a test failure and yields an empty blob, so the caller goes on
  // without reading a missing value.
  Bytes updates_since(const VersionVector& from) const {
    auto blob = doc.export_blob(ExportMode{ExportMode::Updates{from}});
    EXPECT_TRUE(blob.has_value());
    return blob.value_or(Bytes{});
  }
};

std::string out_of_bound(std::uint64_t pos, std::uint64_t len) {
  return "Index out of bound. The given pos is " + std::to_string(pos) + ", but the length is " + std::to_string(len);
}

TEST(ListHandlerTest, InsertsAndDeletesAtTheEdges) {
  ListReplica r(0x10);
  const ListHandler list = r.list();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(list.push(num(i)).has_value());
  EXPECT_EQ(list.len(), 4U);

  auto with_txn = [&](auto f) { return r.doc.with_txn([&](Transaction& txn) { return f(txn); }); };
  // Insert at the length appends; one further is out of bound.
  ASSERT_TRUE(with_txn([&](Transaction& t) { return list.insert_with_txn(t, 4, num(4)); }).has_value());
  auto past = with_txn([&](Transaction& t) { return list.insert_with_txn(t, 6, num(9)); });
  ASSERT_FALSE(past.has_value());
  // rfind with start 0 matches only at the beginning, so this is a prefix test that lets the
  // message carry more text after the length.
  EXPECT_EQ(past.error().display().rfind(out_of_bound(6, 5), 0), 0U) << past.error().display();
  // A delete of nothing succeeds anywhere.
  EXPECT_TRUE(list.delete_range(1000, 0).has_value());
  // The range's end is what is reported.
  ASSERT_TRUE(list.delete_range(4, 1).has_value());
  // The range 2 + 3 ends at 5 while the list holds 4 values, so the error names 5 and not the
  // start 2.
  auto long_range = list.delete_range(2, 3);
  ASSERT_FALSE(long_range.has_value());
  EXPECT_EQ(long_range.error().display().rfind(out_of_bound(5, 4), 0), 0U);
  // A plain 64-bit sum of 2 and UINT64_MAX would wrap to 1 and look in range. The expected message
  // shows the end held at UINT64_MAX instead.
  auto overflow = list.delete_range(2, UINT64_MAX);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().display().rfind(out_of_bound(UINT64_MAX, 4), 0), 0U);

  // [0, 1, 2, 3] minus 1..3: two deletions at 1, naming 1 and then 2.
  const VersionVector before = r.doc.oplog_vv();
  ASSERT_TRUE(list.delete_range(1, 2).has_value());
  EXPECT_EQ(list.values(), (std::vector<SorvValue>{num(0), num(3)}));
  // Replaying the full history in a fresh replica shows that the recorded ops, and not just the
  // local state, lead to the same values.
  ListReplica other(0x20);
  ASSERT_TRUE(other.doc.import(r.updates_since(VersionVector())).has_value());
  EXPECT_EQ(other.list().values(), list.values());
  (void)before;

  // Container values are refused attached and detached.
  const SorvValue nested = SorvValue::list({SorvValue(ContainerID::normal(1, 0, ContainerType::kMap))});
  EXPECT_FALSE(list.push(nested).has_value());
  const ListHandler detached = ListHandler::new_detached();
  EXPECT_FALSE(detached.push(nested).has_value());
  ASSERT_TRUE(detached.push(num(1)).has_value());
  // A detached list takes a plain push but refuses one that comes with a transaction.
  auto misuse = with_txn([&](Transaction& t) { return detached.push_with_txn(t, num(2)); });
  ASSERT_FALSE(misuse.has_value());
  // Only the first push of a number went in, so the length is 1 and the range's end, 2, is out of
  // bound.
  EXPECT_EQ(detached.delete_range(0, 2).error().display().rfind(out_of_bound(2, 1), 0), 0U);
}

TEST(MovableListDocTest, ACraftedMoveOfAnUnknownElementIsRefused) {
  ListReplica a(0x10);
  ListReplica b(0x20);
  ASSERT_TRUE(a.moves().insert(0, num(1)).has_value());
  ASSERT_TRUE(b.doc.import(a.updates_since(VersionVector())).has_value());
  // Taken before the move, so the next blob carries only what b lacks: the crafted move.
  const VersionVector known = b.doc.oplog_vv();
  // The writer accepts the raw op on an element that does not exist; it is the importing side that
  // must refuse it and keep both its version and its values.
  ASSERT_TRUE(a.moves().move_element(IdLp{0x99, 3}, 0, 0).has_value());
  auto refused = b.doc.import(a.updates_since(known));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(b.doc.oplog_vv(), known);
  EXPECT_EQ(b.moves().values(), (std::vector<SorvValue>{num(1)}));

  ListReplica c(0x30);
  // The same rule for a set, this time as the whole history of its peer and into an empty
  // document.
  ASSERT_TRUE(c.moves().set_element(IdLp{0x99, 3}, 0, num(5)).has_value());
  ListReplica d(0x40);
  EXPECT_FALSE(d.doc.import(c.updates_since(VersionVector())).has_value());
  EXPECT_TRUE(d.moves().values().empty());
}

// One random edit of replica `r`.
void random_edit(ListReplica& r, std::mt19937_64& rng, std::int64_t& next_value) {
  const ListHandler list = r.list();
  const MovableListOps moves = r.moves();
  // Of the eight kinds, 0 and 1 insert into the list, 2 deletes from it, 3 inserts into the
  // movable list, 4 removes, 5 and 6 move, and 7 sets. Kinds that need an existing element do
  // nothing on an empty list.
  const std::uint64_t kind = rng() % 8;
  if (kind < 2) {
    const std::uint64_t len = list.len();
    const std::uint64_t pos = rng() % (len + 1);
    auto ok = r.doc.with_txn([&](Transaction& t) { return list.insert_with_txn(t, pos, num(next_value++)); });
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
  } else if (kind == 2) {
    const std::uint64_t len = list.len();
    if (len == 0) return;
    const std::uint64_t pos = rng() % len;
    // The count stays within the tail: with length 5 and position 4 the modulus is 1, so exactly
    // one value goes.
    ASSERT_TRUE(list.delete_range(pos, 1 + rng() % std::min<std::uint64_t>(3, len - pos)).has_value());
  } else if (kind == 3) {
    ASSERT_TRUE(moves.insert(rng() % (moves.len() + 1), num(next_value++)).has_value());
  } else {
    const std::uint64_t len = moves.len();
    if (len == 0) return;
    const std::uint64_t pos = rng() % len;
    if (kind == 4) {
      ASSERT_TRUE(moves.remove(pos).has_value());
    } else if (kind < 7) {
      // The target is drawn below the length, not up to it, since a move does not lengthen the
      // list.
      ASSERT_TRUE(moves.move(pos, rng() % len).has_value());
    } else {
      ASSERT_TRUE(moves.set(pos, num(next_value++)).has_value());
    }
  }
}

TEST(ListConvergenceTest, SeededReplicasConvergeInEveryDeliveryOrder) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    // Gives two to four replicas; seed 1 gives 3 and seed 3 gives 2.
    const std::size_t n = 2 + seed % 3;
    std::vector<std::unique_ptr<ListReplica>> replicas;
    for (std::size_t i = 0; i < n; ++i) replicas.push_back(std::make_unique<ListReplica>(0x100 + i, true));
    std::int64_t next_value = 0;
    for (int round = 0; round < 4; ++round) {
      std::vector<Bytes> blobs;
      for (auto& r : replicas) {
        // Marks where this round's edits begin, so the blob holds just those. The blobs are all
        // made before the first import, which keeps the edits of one round concurrent.
        const VersionVector start = r->doc.oplog_vv();
        for (int e = 0; e < 6; ++e) random_edit(*r, rng, next_value);
        blobs.push_back(r->updates_since(start));
      }
      for (auto& r : replicas) {
        std::vector<std::size_t> order(blobs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The order includes the replica's own blob, so importing changes it already has must
        // succeed too.
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i : order) {
          auto outcome = r->doc.import(blobs[i]);
          ASSERT_TRUE(outcome.has_value()) << "seed " << seed << ": " << outcome.error().display();
        }
      }
      for (auto& r : replicas) {
        ASSERT_EQ(r->list().values(), replicas[0]->list().values()) << "seed " << seed << " round " << round;
        ASSERT_EQ(r->moves().values(), replicas[0]->moves().values()) << "seed " << seed << " round " << round;
        r->doc.commit();
        ASSERT_EQ(r->shadow.value(), testing::EventShadow::normalized(r->doc.get_deep_value()))
            << "seed " << seed << " round " << round << "\nshadow: " << r->shadow.value().to_json();
        const ContainerIdx moves_idx = r->doc.get_movable_list("moves").idx;
        // Checks the movable list's internal state as well, since equal visible values alone would
        // not show a broken invariant.
        r->doc.with_state(
            [&](DocState& s) { s.store().get_or_create_state_mut(moves_idx).movable_list()->check_invariants(); });
      }
    }
  }
}

}  // namespace
}  // namespace velkor::docengine
