// Seeded differential test of the B-tree against a plain vector of values.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "docengine/btree/run_tree.h"

namespace velkor::docengine::btree_test {
namespace {

using Values = std::vector<std::int64_t>;
using Pieces = std::tuple<bool, std::optional<RunElem>, std::optional<RunElem>>;

// Drives one tree and its model through random operations. After every
// operation the tree must hold the model's values, pass the invariant checker,
// and keep every surviving leaf handle (leaves are followed by element tags).
template <class Traits>
class Harness {
 public:
  using Tree = BTree<Traits>;
  using Finder = RunFinderT<Traits>;

  // The seed fixes the whole sequence of operations: each random choice goes through below(),
  // which reduces the raw mt19937_64 output with % and uses no library distribution.
  explicit Harness(std::uint64_t seed) : rng_(seed) {}

  // Starts from `count` bulk-built runs (nodes of 12, so full nodes too).
  void bulk_start(std::size_t count) {
    std::vector<RunElem> runs;
    for (std::size_t i = 0; i < count; ++i) {
      // Bulk runs have lengths 1 to 4, so none of them starts out empty.
      const RunElem r = fresh_run(1 + below(4));
      for (std::int64_t v = 0; v < r.len; ++v) model_.push_back(r.start + v);
      runs.push_back(r);
    }
    tree_.from_elems(std::move(runs));
    check();
  }

  const Tree& tree() const { return tree_; }

  void step() {
    // The case labels are weights out of 20: insert() gets 3, update_leaf() gets 4, and the values
    // 17 to 19 fall through to probe().
    switch (below(20)) {
      case 0: case 1: case 2: insert(); break;
      case 3: case 4: insert_by_cursor(); break;
      case 5: push(); break;
      case 6: case 7: remove_leaf(); break;
      case 8: case 9: drain(); break;
      case 10: case 11: update_range(); break;
      case 12: case 13: case 14: case 15: update_leaf(); break;
      case 16: clone_and_compare(); break;
      default: probe(); break;
    }
    // A failed ASSERT in an operation returns from that helper alone, so this check still runs.
    // The test loops stop on HasFatalFailure().
    check();
  }

 private:
  // Results lie in [0, n). An n of 0 yields 0 without a division and without consuming a random
  // number.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  std::int64_t total() const { return static_cast<std::int64_t>(model_.size()); }

  RunElem fresh_run(std::uint64_t len) {
    // Starts are 1000 apart while the runs here have at most 5 values, so consecutive fresh runs
    // do not continue one another.
    next_start_ += 1000;
    return make_run(next_start_, static_cast<std::int64_t>(len));
  }

  // A new run for position p: mostly unrelated values, sometimes values that
  // continue the neighbours so that the tree joins them.
  RunElem run_for(std::size_t p) {
    // Kind 0 gives a run of length 0. Kind 1 continues the value before p, and kind 2 ends just
    // before the value at p: with model_[p] at 2000 and length 3 it covers 1997 to 1999. At either
    // end of the model, where that neighbour is absent, a fresh run is used.
    const std::uint64_t kind = below(10);
    const auto len = static_cast<std::int64_t>(kind == 0 ? 0 : 1 + below(5));
    if (kind == 1 && p > 0) return make_run(model_[p - 1] + 1, len);
    if (kind == 2 && p < model_.size()) return make_run(model_[p] - len, len);
    return fresh_run(static_cast<std::uint64_t>(len));
  }

  void insert_values(std::size_t p, const RunElem& r) {
    Values v;
    for (std::int64_t i = 0; i < r.len; ++i) v.push_back(r.start + i);
    model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(p), v.begin(), v.end());
  }

  void erase(std::size_t from, std::size_t to) {
    model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(from), model_.begin() + static_cast<std::ptrdiff_t>(to));
  }

  std::optional<QueryResult> query(std::size_t p) const {
    Finder finder(p);
    return tree_.query(finder);
  }

  void insert() {
    // The extra 1 lets p equal the size, which appends.
    const std::size_t p = below(model_.size() + 1);
    const RunElem r = run_for(p);
    const BTreeCursor c = tree_.insert(Finder(p), r);
    ASSERT_NE(tree_.get_elem(c.leaf), nullptr);
    insert_values(p, r);
  }

  void insert_by_cursor() {
    // This guard asks the tree, not the model: an element of length 0 gives the tree a cursor even
    // while the model is empty.
    if (tree_.is_empty()) return push();
    const std::size_t p = below(model_.size() + 1);
    const RunElem r = run_for(p);
    const auto [c, right] = tree_.insert_by_cursor(query(p)->cursor, r);
    ASSERT_NE(tree_.get_elem(c.leaf), nullptr);
    if (right) {
      ASSERT_NE(tree_.get_elem(*right), nullptr);
    }
    insert_values(p, r);
  }

  void push() {
    const RunElem r = run_for(model_.size());
    tree_.push(r);
    insert_values(model_.size(), r);
  }

  void remove_leaf() {
    // Here the model decides, because p must lie on an existing value for the query to report
    // found.
    if (model_.empty()) return;
    const std::size_t p = below(model_.size());
    const QueryResult q = *query(p);
    ASSERT_TRUE(q.found);
    // The whole element goes, not just the value at p, so the model is cut from the element's
    // first value. With p = 10, offset 2 and length 4, values 8 to 11 are erased.
    const std::size_t start = p - q.cursor.offset;
    const std::optional<RunElem> removed = tree_.remove_leaf(q.cursor.leaf);
    ASSERT_TRUE(removed.has_value());
    erase(start, start + static_cast<std::size_t>(removed->len));
    // The handle is stale now, and a second removal through it must return nothing.
    ASSERT_FALSE(tree_.remove_leaf(q.cursor.leaf).has_value());
  }

  std::pair<std::size_t, std::size_t> random_range() {
    const std::size_t a = below(model_.size() + 1);
    // One range in eight may be long, up to a quarter of the model and at most 3000 values; the
    // others span 0 to 39. Empty ranges are possible, and the end is clamped to the model's size.
    const std::size_t span = below(8) == 0 ? below(std::min<std::size_t>(model_.size() / 4, 3000) + 1) : below(40);
    return {a, std::min(model_.size(), a + span)};
  }

  void drain() {
    const auto [a, b] = random_range();
    // One drain in four is abandoned after 0 to 4 elements, the others run until drain_next()
    // returns nothing. Either way the whole range must be gone once d is destroyed, which is why d
    // has its own block ending before check() walks the tree.
    const std::uint64_t take = below(4) == 0 ? below(5) : ~std::uint64_t{0};
    {
      auto d = tree_.drain(Finder(a), Finder(b));
      for (std::uint64_t i = 0; i < take; ++i) {
        if (!tree_.drain_next(d)) break;
      }
    }
    erase(a, b);
  }

  void update_range() {
    if (tree_.is_empty()) return;
    const auto [a, b] = random_range();
    const BTreeCursor end = query(b)->cursor;
    const BTreeCursor start = query(a)->cursor;
    if (below(2) == 0) {
      const std::int64_t shift = 7;
      // Shifting the values leaves the length alone, so there is no cache difference to report.
      tree_.update(start, end, [&](RunElem& r) -> std::optional<typename Traits::CacheDiff> {
        r.start += shift;
        return std::nullopt;
      });
      for (std::size_t i = a; i < b; ++i) model_[i] += shift;
    } else {
      tree_.update(start, end, [](RunElem& r) -> std::optional<typename Traits::CacheDiff> {
        // The difference must be taken before len is cleared. A run of length 3 gives {-3, -1},
        // one that is already empty gives {0, 0}.
        const RunCache diff{-r.len, r.len > 0 ? -1 : 0};
        r.len = 0;
        return diff;
      });
      erase(a, b);
    }
  }

  void update_leaf() {
    if (model_.empty()) return;
    const std::size_t p = below(model_.size());
    const QueryResult q = *query(p);
    // A copy is needed because the closure changes the element in place, while part() and the
    // model update still need the original start and length.
    const RunElem before = *tree_.get_elem(q.cursor.leaf);
    const std::size_t elem_start = p - q.cursor.offset;
    const auto len = before.len;
    // The cuts satisfy 0 <= s <= e <= len, and equal cuts make empty pieces. With len 5, s 2 and e
    // 4, kind 1 leaves lengths 2, 2 and 1, kind 2 leaves 2 and 1, and kind 3 leaves the last 3
    // values.
    const std::int64_t s = static_cast<std::int64_t>(below(static_cast<std::uint64_t>(len) + 1));
    const std::int64_t e = s + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(len - s) + 1));
    const auto part = [&](std::int64_t from, std::int64_t to) { return make_run(before.start + from, to - from); };
    const std::uint64_t kind = below(5);
    Values kept;
    const LeafUpdate u = tree_.update_leaf(q.cursor.leaf, [&](RunElem& r) -> Pieces {
      Pieces out{false, std::nullopt, std::nullopt};
      switch (kind) {
        case 0:  // nothing
          break;
        case 1:  // cut in three without changing the content
          r.len = s;
          out = Pieces{true, part(s, e), part(e, len)};
          break;
        case 2:  // delete [s, e)
          r.len = s;
          out = Pieces{true, part(e, len), std::nullopt};
          break;
        case 3:  // empty the element; only a second piece survives
          r.len = 0;
          out = Pieces{true, make_run(0, 0), part(s, len)};
          break;
        default:  // delete everything
          r.len = 0;
          out = Pieces{true, std::nullopt, std::nullopt};
          break;
      }
      // An emptied element is replaced by its first surviving piece, which
      // then names the same leaf: give it the element's tag.
      if (r.len == 0) {
        // Without the old tag, check() would see it vanish while its leaf handle still resolves,
        // and fail. Empty pieces are skipped, so for kind 3 the second piece receives the tag.
        for (std::optional<RunElem>* piece : {&std::get<1>(out), &std::get<2>(out)}) {
          if (*piece && (*piece)->len > 0) {
            (*piece)->tag = r.tag;
            break;
          }
        }
      }
      // The surviving values are gathered in tree order, the element first and then its pieces,
      // and later replace the element's full old span in the model.
      for (std::int64_t i = 0; i < r.len; ++i) kept.push_back(r.start + i);
      for (const auto* piece : {&std::get<1>(out), &std::get<2>(out)}) {
        if (*piece) {
          for (std::int64_t i = 0; i < (*piece)->len; ++i) kept.push_back((*piece)->start + i);
        }
      }
      return out;
    });
    for (const LeafIndex l : u.piece_leaves) ASSERT_NE(tree_.get_elem(l), nullptr);
    EXPECT_EQ(u.leaf_kept, tree_.get_elem(q.cursor.leaf) != nullptr);
    erase(elem_start, elem_start + static_cast<std::size_t>(len));
    model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(elem_start), kept.begin(), kept.end());
  }

  void clone_and_compare() {
    const Tree copy = tree_.clone();
    copy.check_invariants();
    ASSERT_EQ(flatten(copy), model_);
  }

  // Read-only checks: queries, prefix sums, order of leaves, range walks.
  void probe() {
    if (model_.empty()) return;
    for (int i = 0; i < 4; ++i) {
      const std::size_t p = below(model_.size());
      const QueryResult q = *query(p);
      ASSERT_TRUE(q.found);
      const RunElem* r = tree_.get_elem(q.cursor.leaf);
      ASSERT_EQ(r->start + static_cast<std::int64_t>(q.cursor.offset), model_[p]);
      // The lengths cached before the cursor plus the offset inside its element must add up to p:
      // for runs of 3 and 5 values, position 7 is 3 + 4.
      const auto prefix = tree_.template visit_previous_caches<std::int64_t>(
          q.cursor, [](const RunCache& c) { return c.len; },
          [](const RunElem&, std::size_t offset) { return static_cast<std::int64_t>(offset); });
      ASSERT_EQ(prefix, static_cast<std::int64_t>(p));
    }
    // One past the last value still yields a result, but one marked as not found.
    ASSERT_FALSE(query(model_.size())->found);
    const std::size_t p1 = below(model_.size());
    const std::size_t p2 = below(model_.size());
    const LeafIndex l1 = query(p1)->cursor.leaf;
    const LeafIndex l2 = query(p2)->cursor.leaf;
    // Two positions inside one element share a leaf and have no order to compare.
    if (!(l1 == l2)) {
      ASSERT_EQ(tree_.compare_pos(l1, l2), p1 < p2 ? std::strong_ordering::less : std::strong_ordering::greater);
    }

    const auto [a, b] = random_range();
    Values walked;
    // A range reaching the end of the model is passed without an end cursor, which exercises the
    // open-ended walk.
    RangeIter it = tree_.iter_range(query(a)->cursor, b == model_.size() ? std::nullopt : std::optional(query(b)->cursor));
    while (auto slice = tree_.range_iter_next(it)) {
      // A missing bound means that side of the element is not cut.
      const std::int64_t from = static_cast<std::int64_t>(slice->start.value_or(0));
      const std::int64_t to = static_cast<std::int64_t>(slice->end.value_or(static_cast<std::size_t>(slice->elem->len)));
      for (std::int64_t i = from; i < to; ++i) walked.push_back(slice->elem->start + i);
    }
    ASSERT_EQ(walked, Values(model_.begin() + static_cast<std::ptrdiff_t>(a), model_.begin() + static_cast<std::ptrdiff_t>(b)));
  }

  void check() {
    tree_.check_invariants();
    ASSERT_EQ(tree_.root_cache().len, total());
    // One walk compares the values with the model and records the leaf of
    // every tag: a tag still present must be at the same leaf as before; a
    // tag that disappeared must leave a handle that no longer resolves.
    std::vector<std::optional<LeafIndex>> current(run_tag_counter() + 1);
    std::size_t pos = 0;
    // Mismatches are collected in a flag and asserted once after the walk. The bounds test comes
    // first, so a tree with too many values does not read past the model; one with too few is
    // caught by comparing pos with the size.
    bool same_values = true;
    BTreeIter it = tree_.iter();
    while (const RunElem* r = tree_.iter_next(it)) {
      const auto& parent = *tree_.internal_arena().get(it.path.back().node.index);
      ASSERT_FALSE(current[r->tag].has_value());
      // The iterator has already stepped past the element it returned, so its slot in the parent
      // is next_child - 1.
      current[r->tag] = LeafIndex{parent.children[it.next_child - 1].index.index()};
      for (std::int64_t i = 0; i < r->len; ++i, ++pos) {
        same_values = same_values && pos < model_.size() && model_[pos] == r->start + i;
      }
    }
    ASSERT_TRUE(same_values && pos == model_.size());
    // On the first check by_tag_ is empty and nothing is compared. Indexing current with old tags
    // relies on the tag counter not shrinking between checks.
    for (std::size_t tag = 0; tag < by_tag_.size(); ++tag) {
      if (!by_tag_[tag]) continue;
      if (current[tag]) {
        ASSERT_EQ(*current[tag], *by_tag_[tag]);
      } else {
        ASSERT_EQ(tree_.get_elem(*by_tag_[tag]), nullptr);
      }
    }
    // This walk becomes the baseline for the next one. A vanished tag has no entry in it, so its
    // dead handle is tested just once.
    by_tag_ = std::move(current);
  }

  std::mt19937_64 rng_;
  Tree tree_;
  Values model_;
  // Indexed by element tag: the leaf that held the tag at the last check, or nothing if the tag
  // was absent.
  std::vector<std::optional<LeafIndex>> by_tag_;
  std::int64_t next_start_ = 0;
};

TEST(BTreeRandomTest, SmallTreesManyOperations) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    Harness<RunTraits> h(seed);
    for (int i = 0; i < 2500 && !HasFatalFailure(); ++i) h.step();
  }
}

TEST(BTreeRandomTest, RecomputingTreeTypeAgrees) {
  Harness<RecomputeRunTraits> h(11);
  // At 12 per node, 300 runs fill 25 lowest nodes, so operations meet full nodes from the start.
  h.bulk_start(300);
  for (int i = 0; i < 1500 && !HasFatalFailure(); ++i) h.step();
}

TEST(BTreeRandomTest, LargeTree) {
  Harness<RunTraits> h(42);
  // Four levels of nodes of 12 hold at most 20736 runs, so 120000 force a deeper tree.
  h.bulk_start(120000);
  ASSERT_GE(height(h.tree()), 4u);  // root, three internal levels, then the leaves
  for (int i = 0; i < 120 && !HasFatalFailure(); ++i) h.step();
  // The 3000-value cap on ranges keeps a few long drains from shrinking the tree much, so the
  // operations really ran on a large one.
  EXPECT_GE(h.tree().leaf_arena().len(), 100000u);
}

}  // namespace
}  // namespace velkor::docengine::btree_test
