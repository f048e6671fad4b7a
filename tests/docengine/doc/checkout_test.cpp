// Checkout: the state moved to any recorded version of every container kind
// and back, with the persistent calculator, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "map_fixture.h"
#include "movable_list_ops.h"
#include "raw_tree_ops.h"
#include "six_kind_edits.h"

namespace velkor::docengine {
namespace {

using testing::ScriptedRandom;

// A document with a predictable peer id: the scripted numbers start with `peer`, which becomes the
// document's own id. `random` is declared before `doc` because the document is given a pointer to
// it, so it has to be built first and destroyed last.
struct CheckoutDoc {
  explicit CheckoutDoc(PeerID peer) : random({peer, peer + 1, peer + 2}), doc(DocServices{&random, nullptr}) {}
  ScriptedRandom random;
  SorvDoc doc;

  // As the engine's own callers do: the open transaction is committed and
  // the slot stays held, without a new transaction, until the call returns.
  // `renew` false leaves the slot empty (a detached document under its old
  // peer cannot open a transaction).
  template <typename F>
  std::expected<void, SorvError> with_slot_held(F&& f, bool renew = true) const {
    CommitOptions options;
    // The commit must not open a new transaction by itself, since `f` has to run while the slot is
    // held and empty.
    options.renew_after_commit = false;
    SorvDoc::CommitOutcome committed = doc.commit_internal(std::move(options), true);
    std::expected<void, SorvError> result = f();
    // The slot is let go only after `f` has finished, and before the renewal, which puts a new
    // transaction into it. The options handed back by the commit travel on to that transaction.
    committed.slot.reset();
    if (renew) doc.renew_txn_if_auto_commit(std::move(committed.options));
    return result;
  }
  std::expected<void, SorvError> checkout(const Frontiers& to, bool shrink = false, bool renew = true) const {
    return with_slot_held(
        [&] { return doc.checkout_state(to, shrink, InternalString("checkout"), TriggerKind::Checkout); }, renew);
  }
  std::expected<void, SorvError> to_latest() const {
    return with_slot_held([&] { return doc.checkout_to_latest(InternalString(), TriggerKind::Import); });
  }
};

using testing::without_empty_roots;

// A version paired with the deep value the document showed there, so that a later checkout to
// `frontiers` can be compared with what was really seen.
struct Recorded {
  Frontiers frontiers;
  SorvValue value;
};

// Two replicas edit at random and sometimes merge, while every version that `a` passes through is
// recorded. Then `a` jumps between recorded versions in random order, so each jump starts from
// wherever the previous one ended, going backward, forward or across concurrent branches.
TEST(CheckoutTest, EveryRecordedVersionOfEveryKindComesBack) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    CheckoutDoc a(0x100), b(0x200);
    std::mt19937 rng(seed);
    const ContainerIdx tree_a = testing::attach_tree_root(a.doc);
    const ContainerIdx tree_b = testing::attach_tree_root(b.doc);
    std::vector<Recorded> versions{{a.doc.state_frontiers(), a.doc.get_deep_value()}};
    for (int step = 0; step < 60; ++step) {
      CheckoutDoc& d = rng() % 2 == 0 ? a : b;
      const ContainerIdx tree = &d == &a ? tree_a : tree_b;
      switch (rng() % 6) {
        case 0: {
          TextHandler text = *d.doc.get_text("text");
          ASSERT_TRUE(text.insert(0, std::string(1, static_cast<char>('a' + rng() % 26)), IndexKind::Unicode));
          break;
        }
        case 1: ASSERT_TRUE(d.doc.get_map("map").insert("k" + std::to_string(rng() % 4), SorvValue::i64(step))); break;
        case 2: ASSERT_TRUE(d.doc.get_map("map").delete_key("k" + std::to_string(rng() % 4))); break;
        // Three of the six outcomes land here, so about half of the steps edit the tree, split
        // between creating, deleting and moving nodes.
        default: {
          const std::vector<TreeNodeEntry> alive =
              testing::with_tree_state(d.doc, tree, [](const TreeState& t) { return t.nodes_under(TreeParentId::root()); });
          // With no node alive the step has to create one; this also keeps the later branches from
          // taking a remainder by zero when they pick from `alive`.
          if (alive.empty() || rng() % 3 == 0) {
            std::optional<TreeID> parent;
            if (!alive.empty() && rng() % 2 == 0) parent = alive[rng() % alive.size()].id;
            testing::create_tree_node(d.doc, tree, parent, static_cast<std::uint8_t>(rng() % 4));
          } else if (rng() % 4 == 0) {
            ASSERT_TRUE(testing::apply_tree_op(d.doc, tree, TreeOp{TreeOp::Delete{alive[rng() % alive.size()].id}}));
          } else {
            // The new parent is drawn from the same list as the moved node, so it can be that node
            // itself. Such a move may be refused, which is why the result is dropped instead of
            // asserted.
            std::optional<TreeID> parent;
            if (rng() % 2 == 0) parent = alive[rng() % alive.size()].id;
            (void)testing::apply_tree_op(
                d.doc, tree, TreeOp{TreeOp::Move{alive[rng() % alive.size()].id, parent, testing::tree_position(rng() % 4)}});
          }
        }
      }
      d.doc.commit();
      if (rng() % 5 == 0) {
        // An exchange makes concurrent versions; the one importing records its merge.
        CheckoutDoc& other = &d == &a ? b : a;
        // Exporting from the receiver's version vector sends only the operations it lacks.
        const auto blob = other.doc.export_blob(ExportMode{ExportMode::Updates{d.doc.oplog_vv()}});
        ASSERT_TRUE(blob);
        ASSERT_TRUE(d.doc.import(*blob));
      }
      // Recorded after the commit and the possible import, so a merge made in this step is part of
      // the version. Steps on `b` record nothing, because they leave `a` as it was.
      if (&d == &a) versions.push_back({a.doc.state_frontiers(), a.doc.get_deep_value()});
    }
    const SorvValue latest = a.doc.get_deep_value();
    for (int jump = 0; jump < 40; ++jump) {
      const Recorded& r = versions[rng() % versions.size()];
      ASSERT_TRUE(a.checkout(r.frontiers)) << "seed " << seed << " jump " << jump;
      // Both sides pass through the same filter, so a root container that is empty on one side and
      // absent on the other does not count as a difference.
      EXPECT_EQ(without_empty_roots(a.doc.get_deep_value()), without_empty_roots(r.value))
          << "seed " << seed << " jump " << jump;
      EXPECT_EQ(a.doc.state_frontiers(), r.frontiers);
      // An equal deep value does not prove that the tree's internal structure is sound, so that is
      // checked after each jump as well.
      testing::with_tree_state(a.doc, tree_a, [](const TreeState& t) {
        t.check_invariants();
        return 0;
      });
    }
    ASSERT_TRUE(a.to_latest());
    EXPECT_FALSE(a.doc.is_detached());
    // Compared without the filter: the value was taken from this same document at this same
    // version, so even the empty roots have to match.
    EXPECT_EQ(a.doc.get_deep_value(), latest);
  }
}

// Lists, movable lists and counters too: every recorded version of a
// replica that also merges concurrent edits comes back, in any order.
TEST(CheckoutTest, RoundTripsOverEveryKind) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    CheckoutDoc a(0x300), b(0x400);
    std::mt19937 rng(seed);
    const ContainerIdx tree_a = testing::attach_tree_root(a.doc);
    const ContainerIdx tree_b = testing::attach_tree_root(b.doc);
    std::vector<Recorded> versions{{a.doc.state_frontiers(), a.doc.get_deep_value()}};
    for (int step = 0; step < 80; ++step) {
      CheckoutDoc& d = rng() % 2 == 0 ? a : b;
      testing::random_six_kind_edit(d.doc, &d == &a ? tree_a : tree_b, rng, step);
      // A fatal assertion inside the helper returns only from the helper, so the test has to ask
      // for the failure here to stop at the step that caused it.
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << " step " << step;
      d.doc.commit();
      if (rng() % 4 == 0) {
        CheckoutDoc& other = &d == &a ? b : a;
        const auto blob = other.doc.export_blob(ExportMode{ExportMode::Updates{d.doc.oplog_vv()}});
        ASSERT_TRUE(blob);
        ASSERT_TRUE(d.doc.import(*blob));
      }
      if (&d == &a) versions.push_back({a.doc.state_frontiers(), a.doc.get_deep_value()});
    }
    const SorvValue latest = a.doc.get_deep_value();
    for (int jump = 0; jump < 40; ++jump) {
      const Recorded& r = versions[rng() % versions.size()];
      ASSERT_TRUE(a.checkout(r.frontiers)) << "seed " << seed << " jump " << jump;
      EXPECT_EQ(without_empty_roots(a.doc.get_deep_value()), without_empty_roots(r.value))
          << "seed " << seed << " jump " << jump;
    }
    ASSERT_TRUE(a.to_latest());
    EXPECT_EQ(a.doc.get_deep_value(), latest) << "seed " << seed;
  }
}

// A counter's infinity or NaN is counted beside its finite sum: a checkout
// back past it shows that sum again and forward the infinity again, and the
// checkout a shallow snapshot's export makes (to the common root of two
// heads and back) leaves the value as it was.
TEST(CheckoutTest, CounterInfinitiesAndNaNsComeAndGoWithTheirIncrements) {
  // NaN compares unequal to itself, so a plain == would fail for the NaN case even when the
  // counter is right.
  const auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
  for (double special : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    CheckoutDoc a(0x500), b(0x600);
    ASSERT_TRUE(a.doc.get_counter("c").increment(5.0));
    a.doc.commit();
    const Frontiers before = a.doc.state_frontiers();
    // `b` has not seen the 5.0, so its increment is concurrent with it and the import leaves `a`
    // with two heads, as the shallow export below needs.
    ASSERT_TRUE(b.doc.get_counter("c").increment(special));
    b.doc.commit();
    ASSERT_TRUE(a.doc.import(b.doc.export_blob(ExportMode{ExportMode::Updates{}}).value()));
    ASSERT_TRUE(a.doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{a.doc.state_frontiers()}}));
    EXPECT_TRUE(same(counter_value(a.doc.get_counter("c")), special)) << special << " after the export";
    ASSERT_TRUE(a.checkout(before));
    // Undoing the increment by subtraction would not work: 5 + inf - inf is NaN, not 5. Getting
    // exactly 5.0 back shows that the finite sum was kept apart from the special value.
    EXPECT_EQ(counter_value(a.doc.get_counter("c")), 5.0) << special;
    ASSERT_TRUE(a.to_latest());
    EXPECT_TRUE(same(counter_value(a.doc.get_counter("c")), special)) << special;
  }
}

// Short movable-list histories, every pair of recorded versions in both
// directions: a deletion undone brings its element back, moves and sets
// return to their older positions and values.
TEST(CheckoutTest, MovableListVersionsComeBackBetweenEveryPair) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    CheckoutDoc a(0x500), b(0x600);
    std::mt19937 rng(seed);
    std::vector<Recorded> versions{{a.doc.state_frontiers(), a.doc.get_deep_value()}};
    // Between 2 and 9 steps. The loops below try every ordered pair, so 10 recorded versions
    // already mean 100 pairs, and the histories have to stay short.
    for (int step = 0; step < 2 + static_cast<int>(seed % 8); ++step) {
      CheckoutDoc& d = rng() % 2 == 0 ? a : b;
      const testing::MovableListOps moves(d.doc.get_movable_list("moves"));
      const std::uint64_t len = moves.len();
      // An empty list only allows an insertion; this also keeps `len` from being zero in the
      // remainders of the other branches.
      const std::uint32_t what = len == 0 ? 0 : rng() % 4;
      if (what == 0) {
        ASSERT_TRUE(moves.insert(rng() % (len + 1), SorvValue::i64(step)));
      } else if (what == 1) {
        ASSERT_TRUE(moves.move(rng() % len, rng() % len));
      } else if (what == 2) {
        // Insertions store the step and sets store its negative. Step 0 is always an insertion, as
        // both lists start empty, so a set value is below zero and cannot be mistaken for an
        // inserted one.
        ASSERT_TRUE(moves.set(rng() % len, SorvValue::i64(-step)));
      } else {
        ASSERT_TRUE(moves.remove(rng() % len));
      }
      d.doc.commit();
      if (rng() % 3 == 0) {
        const CheckoutDoc& other = &d == &a ? b : a;
        const auto blob = other.doc.export_blob(ExportMode{ExportMode::Updates{d.doc.oplog_vv()}});
        ASSERT_TRUE(blob);
        ASSERT_TRUE(d.doc.import(*blob));
      }
      if (&d == &a) versions.push_back({a.doc.state_frontiers(), a.doc.get_deep_value()});
    }
    for (const Recorded& start : versions) {
      for (const Recorded& target : versions) {
        // The first checkout only fixes the starting point, whatever the previous pair left
        // behind; the second is the one under test. When both are the same version, it must change
        // nothing.
        ASSERT_TRUE(a.checkout(start.frontiers));
        ASSERT_TRUE(a.checkout(target.frontiers));
        ASSERT_EQ(without_empty_roots(a.doc.get_deep_value()), without_empty_roots(target.value)) << "seed " << seed;
      }
    }
  }
}

// Walks one document through the checkouts that must be refused and those that must succeed,
// checking after each that the text and the detached flag fit the outcome. The order matters, as
// every step starts from the state the one before left.
TEST(CheckoutTest, RefusalsAndTheDetachedFlag) {
  CheckoutDoc d(0x100);
  TextHandler text = *d.doc.get_text("text");
  ASSERT_TRUE(text.insert(0, "ab", IndexKind::Unicode));
  d.doc.commit();
  const Frontiers first = d.doc.state_frontiers();
  ASSERT_TRUE(text.insert(2, "cd", IndexKind::Unicode));
  d.doc.commit();
  const Frontiers latest = d.doc.state_frontiers();

  // Without the slot held, even the current version is refused.
  const auto unheld = d.doc.checkout_state(latest, false, InternalString(), TriggerKind::Checkout);
  ASSERT_FALSE(unheld);
  EXPECT_EQ(unheld.error(), SorvError::transaction_error("checkout requires the transaction mutex to be held"));

  // Checking out the version already shown, while attached, must not detach the document.
  ASSERT_TRUE(d.checkout(latest));
  EXPECT_FALSE(d.doc.is_detached());
  ASSERT_TRUE(d.checkout(first));
  EXPECT_TRUE(d.doc.is_detached());
  EXPECT_EQ(text.to_string(), "ab");
  ASSERT_TRUE(d.checkout(first));  // already there: stays detached
  EXPECT_TRUE(d.doc.is_detached());

  // The version vector holds the first counter not yet used. Four inserted characters take
  // counters 0 to 3, so this id has counter 4, which no operation has.
  const ID beyond{0x100, d.doc.oplog_vv().get(0x100)};
  const auto missing = d.checkout(Frontiers(beyond));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SorvError::frontiers_not_found(beyond));
  // The refused checkout must leave the state at `first`.
  EXPECT_EQ(text.to_string(), "ab");

  // A redundant ancestor id goes before the comparison.
  Frontiers redundant = latest;
  // `first` ends at counter 1, which the head of `latest` at counter 3 already includes. With
  // shrinking on, the extra id is dropped and the state frontiers come out equal to `latest`.
  redundant.push(first.sorted_ids().front());
  ASSERT_TRUE(d.checkout(redundant, true));
  EXPECT_EQ(text.to_string(), "abcd");
  EXPECT_EQ(d.doc.state_frontiers(), latest);

  ASSERT_TRUE(d.checkout(first));
  ASSERT_TRUE(d.to_latest());
  EXPECT_FALSE(d.doc.is_detached());
  EXPECT_EQ(text.to_string(), "abcd");
  EXPECT_EQ(d.doc.peer_id(), 0x100u);  // detached editing is off: same peer
}

TEST(CheckoutTest, DetachedEditingRenewsThePeerOnReturn) {
  CheckoutDoc d(0x100);
  d.doc.set_detached_editing(true);
  const ContainerIdx tree = testing::attach_tree_root(d.doc);
  testing::create_tree_node(d.doc, tree, std::nullopt, 1);
  const Frontiers first = d.doc.state_frontiers();
  testing::create_tree_node(d.doc, tree, std::nullopt, 2);
  // Renewal is off because the document is now detached and still has its old peer, under which no
  // transaction can be opened.
  ASSERT_TRUE(d.checkout(first, false, false));
  EXPECT_EQ(testing::with_tree_state(d.doc, tree, [](const TreeState& t) { return t.node_count(); }), 1u);
  // Read after the checkout, so the difference checked below can only come from the return to the
  // latest version.
  const PeerID before = d.doc.peer_id();
  ASSERT_TRUE(d.to_latest());
  EXPECT_NE(d.doc.peer_id(), before);
  EXPECT_EQ(testing::with_tree_state(d.doc, tree, [](const TreeState& t) { return t.node_count(); }), 2u);
}

// The keys a checkout's event reports for the map `id`; none when it
// reports nothing of it.
std::optional<std::vector<std::string>> checkout_map_keys(const CheckoutDoc& d, const Frontiers& to,
                                                          const ContainerID& id) {
  // An empty optional means the map was not reported at all, whereas an empty vector means it was
  // reported with no updated keys; the caller asserts the first apart from the contents.
  std::optional<std::vector<std::string>> keys;
  const Observer::Registration sub = d.doc.subscribe_root([&](const DiffEvent& event) {
    for (const ContainerChange* change : event.events) {
      const auto* map = change->diff.get<MapEventDiff>();
      if (!(change->id == id) || map == nullptr) continue;
      keys.emplace();
      for (const auto& [key, value] : map->updated) keys->push_back(std::string(key.as_str()));
    }
  });
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(d.checkout(to));
  // Events are delivered here, while the subscription still exists. It is removed before
  // returning, because the callback writes to the local `keys` by reference.
  d.doc.emit_events();
  d.doc.unsubscribe(sub);
  return keys;
}

// A checkout that brings back a list element or a tree node holding a
// child shows the child whole, not only what changed in it meanwhile.
TEST(CheckoutTest, RevivedChildrenShowWhole) {
  for (const std::string kind : {"movable list", "list", "tree"}) {
    CheckoutDoc d(0x100);
    ContainerID child;
    std::function<void()> remove;
    if (kind == "tree") {
      const ContainerIdx tree = testing::attach_tree_root(d.doc);
      const TreeID node = testing::create_tree_node(d.doc, tree, std::nullopt, 1);
      child = tree_node_meta_container(node);
      // `tree` and `node` are captured by copy: they go out of scope with this block, while
      // `remove` is called after it. The list branch copies its handler for the same reason.
      remove = [&, tree, node] { ASSERT_TRUE(testing::apply_tree_op(d.doc, tree, TreeOp{TreeOp::Delete{node}})); };
    } else {
      const BasicHandler list = kind == "list" ? d.doc.get_list("l").attached() : d.doc.get_movable_list("l");
      ASSERT_TRUE(d.doc.with_txn([&](Transaction& txn) {
        // A child container is named after the operation that creates it, so the id is built from
        // the transaction's peer and next counter before that operation is applied. Another
        // operation in between would make the id wrong.
        child = ContainerID::normal(txn.peer(), txn.next_counter(), ContainerType::kMap);
        return txn.apply_local_op(list.idx, RawListOp(RawListInsert{{SorvValue(child)}, 0}),
                                  EventHint::InsertList{0, 1}, d.doc);
      }));
      remove = [&, list] {
        if (kind == "list") {
          ASSERT_TRUE(ListHandler(list).delete_range(0, 1));
        } else {
          ASSERT_TRUE(testing::MovableListOps(list).remove(0));
        }
      };
    }
    const MapHandler map = *testing::handler_of(d.doc, child)->as_map();
    ASSERT_TRUE(map.insert("a", SorvValue::i64(1)));
    d.doc.commit();
    // At this version the child holds only "a". The key "b" is added afterwards and then the
    // parent is removed, so the checkout both revives the child and goes back past a change inside
    // it.
    const Frontiers alive = d.doc.state_frontiers();
    ASSERT_TRUE(map.insert("b", SorvValue::i64(2)));
    d.doc.commit();
    remove();
    d.doc.commit();
    const auto keys = checkout_map_keys(d, alive, child);
    ASSERT_TRUE(keys.has_value()) << kind;
    // A report of only what changed inside the child would name "b", which goes away, and leave
    // out "a", which was there all along. The whole child at this version is exactly "a".
    EXPECT_EQ(*keys, std::vector<std::string>{"a"}) << kind;
  }
}

}  // namespace
}  // namespace velkor::docengine
