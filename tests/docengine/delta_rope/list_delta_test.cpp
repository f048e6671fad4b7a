// List delta items, the list delta rope's builders, and composition against a vector model.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "docengine/delta_rope/list_delta_rope.h"
#include "docengine/delta_rope/value_chunks.h"
#include "platform/base/internal_fault.h"
#include "rope_test_util.h"

namespace velkor::docengine::delta_rope_test {
namespace {

// Builds the value list of one insert from literals; callers stay within the eight values an item
// takes.
ArrayVec vals(std::initializer_list<std::int64_t> xs) {
  ArrayVec out;
  for (std::int64_t x : xs) out.push_back(ValueOrHandler(SorvValue::i64(x)));
  return out;
}

// Consecutive values make cuts and joins easy to read: run(4, 5) is 4, 5, 6, 7, 8.
ArrayVec run(std::int64_t first, std::size_t n) {
  ArrayVec out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(ValueOrHandler(SorvValue::i64(first + static_cast<std::int64_t>(i))));
  return out;
}

constexpr ListDeltaMeta kMoved{true};
constexpr ListDeltaMeta kPlain{false};

// Expected strings come from the item's own debug_string, so comparisons with them check the
// contents and not the format; LengthsAndDebugForm pins the format with literals. With no values
// this is the form of a pure delete.
std::string ins(std::initializer_list<std::int64_t> xs, std::uint64_t del = 0, bool moved = false) {
  return ListDeltaItem::replace(vals(xs), ListDeltaMeta{moved}, del).debug_string();
}
std::string ret(std::uint64_t n, bool moved = false) { return ListDeltaItem::retain(n, ListDeltaMeta{moved}).debug_string(); }

TEST(ListDeltaItemTest, LengthsAndDebugForm) {
  const ListDeltaItem r = ListDeltaItem::replace(vals({1, 2, 3}), kPlain, 2);
  EXPECT_EQ(r.data_len(), 3u);
  // The delta length counts values and deletes, 3 + 2, while the data length leaves the deletes
  // out.
  EXPECT_EQ(r.delta_len(), 5u);
  EXPECT_EQ(r.debug_string(),
            "Replace { value: ArrayVec { vec: [Value(I64(1)), Value(I64(2)), Value(I64(3))] }, attr: ListDeltaMeta { "
            "from_move: false }, delete: 2 }");
  EXPECT_EQ(ListDeltaItem::retain(4, kMoved).debug_string(), "Retain { len: 4, attr: ListDeltaMeta { from_move: true } }");
  EXPECT_EQ(ListDeltaItem::pure_delete(5).data_len(), 0u);
  EXPECT_EQ(ListDeltaItem::pure_delete(5).delta_len(), 5u);
  // An item is empty when its delta length is zero, so a delete of 1 is not empty although it
  // holds no data.
  EXPECT_TRUE(ListDeltaItem::retain(0).is_empty());
  EXPECT_TRUE(ListDeltaItem::pure_delete(0).is_empty());
  EXPECT_FALSE(ListDeltaItem::pure_delete(1).is_empty());
}

// split(pos) shortens the item to its left part and returns the right one. Positions run over the
// delta length, values first and deletes after them.
TEST(ListDeltaItemTest, Split) {
  // Inside the values: the delete count travels right with the attribute.
  ListDeltaItem full = ListDeltaItem::replace(run(1, 8), kMoved, 2);
  const ListDeltaItem right = full.split(3);
  EXPECT_EQ(full.debug_string(), ListDeltaItem::replace(run(1, 3), kMoved, 0).debug_string());
  EXPECT_EQ(right.debug_string(), ListDeltaItem::replace(run(4, 5), kMoved, 2).debug_string());

  // Inside the deletes: the right part has no values and the default meta.
  ListDeltaItem small = ListDeltaItem::replace(vals({7, 8, 9}), kMoved, 4);
  // Position 5 lies past the 3 values, so 2 of the 4 deletes stay on the left and 2 go to the
  // right.
  const ListDeltaItem tail = small.split(5);
  EXPECT_EQ(small.debug_string(), ins({7, 8, 9}, 2, true));
  EXPECT_EQ(tail.debug_string(), ins({}, 2, false));

  // A cut exactly between values and deletes gives the left part no deletes at all; the right part
  // is a pure delete of 4, again without the mark.
  ListDeltaItem at_end = ListDeltaItem::replace(vals({7, 8, 9}), kMoved, 4);
  EXPECT_EQ(at_end.split(3).debug_string(), ins({}, 4));
  EXPECT_EQ(at_end.debug_string(), ins({7, 8, 9}, 0, true));

  ListDeltaItem keep = ListDeltaItem::retain(10, kMoved);
  EXPECT_EQ(keep.split(4).debug_string(), ret(6, true));
  EXPECT_EQ(keep.debug_string(), ret(4, true));

  ListDeltaItem one = ListDeltaItem::retain(3);
  // A cut at either end would leave an empty part, so both 0 and the full length are refused.
  EXPECT_THROW(one.split(0), InternalFault);
  EXPECT_THROW(one.split(3), InternalFault);
}

// Two items merge when they are of the same kind, carry the same meta and, for inserts, hold at
// most eight values together. Delete counts have no say, since merging just adds them.
TEST(ListDeltaItemTest, MergeRule) {
  struct Case {
    const char* name;
    ListDeltaItem left;
    ListDeltaItem right;
    bool merges;
  };
  const Case cases[] = {
      {"5 + 3 values", ListDeltaItem::replace(run(0, 5)), ListDeltaItem::replace(run(5, 3)), true},
      {"5 + 4 values", ListDeltaItem::replace(run(0, 5)), ListDeltaItem::replace(run(5, 4)), false},
      {"retains, same meta", ListDeltaItem::retain(2, kMoved), ListDeltaItem::retain(3, kMoved), true},
      {"retains, other meta", ListDeltaItem::retain(2, kMoved), ListDeltaItem::retain(3, kPlain), false},
      {"inserts, other meta", ListDeltaItem::replace(run(0, 1), kMoved), ListDeltaItem::replace(run(1, 1)), false},
      {"deletes do not matter", ListDeltaItem::replace(run(0, 1), kPlain, 9), ListDeltaItem::pure_delete(4), true},
      {"retain then insert", ListDeltaItem::retain(2), ListDeltaItem::replace(run(0, 1)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ListDeltaItem::can_merge(c.left, c.right), c.merges) << c.name;

  // Values are joined in rope order and the deletes summed, 1 + 2 = 3, whichever side does the
  // absorbing.
  ListDeltaItem left = ListDeltaItem::replace(vals({1, 2}), kPlain, 1);
  left.merge_right(ListDeltaItem::replace(vals({3}), kPlain, 2));
  EXPECT_EQ(left.debug_string(), ins({1, 2, 3}, 3));
  ListDeltaItem right = ListDeltaItem::replace(vals({3}), kMoved, 2);
  right.merge_left(ListDeltaItem::replace(vals({1, 2}), kMoved, 1));
  EXPECT_EQ(right.debug_string(), ins({1, 2, 3}, 3, true));

  ListDeltaItem retain = ListDeltaItem::retain(2);
  // Merging checks the rule itself: a caller that skips can_merge gets a fault here, both for
  // different kinds and for 5 + 4 = 9 values.
  EXPECT_THROW(retain.merge_right(ListDeltaItem::replace(vals({1}))), InternalFault);
  ListDeltaItem five = ListDeltaItem::replace(run(0, 5));
  EXPECT_THROW(five.merge_right(ListDeltaItem::replace(run(5, 4))), InternalFault);
}

TEST(ListDeltaRopeTest, Builders) {
  ListDeltaRope rope;
  // Zero lengths and empty inserts add no item, so callers need not filter them out.
  rope.push_retain(0).push_delete(0).push_insert(ArrayVec{});
  EXPECT_TRUE(rope.is_empty());

  rope.push_retain(3).push_retain(3);
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ret(6)}));
  // A differing mark keeps the retains apart; joining them would lose which elements were moved.
  rope.push_retain(5, kMoved);
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ret(6), ret(5, true)}));

  // A delete after a retain is a new item; after an insert it grows that insert.
  ListDeltaRope del;
  // The delete of 3 starts an item without values, which the insert then joins; the later deletes
  // grow it to 3 + 3 + 1 = 7. So len() is 2 + 2 = 4 and full_len() is 4 + 7 = 11.
  del.push_retain(2).push_delete(3).push_insert(vals({1, 2})).push_delete(3).push_delete(1);
  EXPECT_EQ(debug_items(del), (std::vector<std::string>{ret(2), ins({1, 2}, 7)}));
  EXPECT_EQ(del.len(), 4u);
  EXPECT_EQ(del.full_len(), 11u);

  // An insert joins a trailing insert whatever its delete count.
  ListDeltaRope joined;
  joined.push_insert(vals({1})).push_delete(2).push_insert(vals({2}));
  EXPECT_EQ(debug_items(joined), (std::vector<std::string>{ins({1, 2}, 2)}));
  expect_consistent(joined);
}

TEST(ListDeltaRopeTest, EightValuesPerItem) {
  ListDeltaRope rope;
  // 4 + 5 = 9 values do not fit one item, so the second push starts a new one; below, 3 + 5 = 8
  // just fits.
  rope.push_insert(run(0, 4)).push_insert(run(4, 5));
  EXPECT_EQ(items_of(rope).size(), 2u);
  ListDeltaRope fits;
  fits.push_insert(run(0, 3)).push_insert(run(3, 5));
  EXPECT_EQ(debug_items(fits), (std::vector<std::string>{ListDeltaItem::replace(run(0, 8)).debug_string()}));

  ListDeltaRope retains;
  retains.push_retain(3).push_retain(5);
  // For retains the data length and the delta length agree, so both parts of the cached sum are 3
  // + 5 = 8.
  EXPECT_EQ(retains.tree().root_cache(), (ListDeltaRope::Len{8, 8}));
}

// The finder looks up positions by data length. Deletes take no room there, so a position beside a
// pure delete must resolve to an item that holds data.
TEST(ListDeltaRopeTest, QueriesSkipPureDeletes) {
  ListDeltaRope only;
  only.push_insert(vals({1, 2, 3})).push_delete(2);
  // The end of the data is a valid place for a cursor, but no element lies there, so found is
  // false.
  DeltaRopeFinder<ListDeltaPolicy> at_end(3);
  const auto q = only.tree().query(at_end);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->cursor.offset, 3u);
  EXPECT_FALSE(q->found);

  ListDeltaRope mixed;
  mixed.push_retain(2).push_delete(4).push_retain(3);
  // Position 2 is both the end of the first retain and the start of the second, with the delete
  // between them; the query settles on the start of the later retain.
  DeltaRopeFinder<ListDeltaPolicy> boundary(2);
  const auto b = mixed.tree().query(boundary);
  ASSERT_TRUE(b);
  EXPECT_EQ(mixed.tree().get_elem(b->cursor.leaf)->debug_string(), ret(3));
  EXPECT_EQ(b->cursor.offset, 0u);
  EXPECT_TRUE(b->found);

  // The rope holds 5 elements, 2 of them before the last retain. The offset is 7 - 2 = 5, not
  // clamped to that retain's length of 3, which shows how far the position overshoots.
  DeltaRopeFinder<ListDeltaPolicy> past(7);
  const auto p = mixed.tree().query(past);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cursor.offset, 5u);
  EXPECT_FALSE(p->found);
  DeltaRopeFinder<ListDeltaPolicy> none(0);
  EXPECT_FALSE(ListDeltaRope().tree().query(none));
}

// Composing into an empty rope must give the other delta item for item, marks and deletes
// included, and composing an empty delta must change nothing.
TEST(ListDeltaRopeTest, ComposeIntoEmptyRopeClones) {
  ListDeltaRope other;
  other.push_retain(2, kMoved).push_insert(vals({1, 2})).push_delete(3).push_retain(4);
  ListDeltaRope rope;
  rope.compose(other);
  EXPECT_EQ(debug_items(rope), debug_items(other));
  ListDeltaRope unchanged;
  unchanged.push_insert(vals({9}));
  unchanged.compose(ListDeltaRope());
  EXPECT_EQ(debug_items(unchanged), (std::vector<std::string>{ins({9})}));
}

// rope.compose(next) edits rope in place so that it does what rope followed by next would do.
// Positions in next therefore count rope's output, its inserted values included.
TEST(ListDeltaRopeTest, ComposeRetains) {
  ListDeltaRope rope;
  rope.push_insert(vals({1, 2, 3}));
  ListDeltaRope inside;
  inside.push_retain(2);
  rope.compose(inside);
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ins({1, 2, 3})}));

  // The rope's output is 3 long, so a retain of 5 reaches 2 elements past it, and those are added
  // as a retain.
  ListDeltaRope past;
  past.push_retain(5);
  rope.compose(past);
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ins({1, 2, 3}), ret(2)}));

  // A moved retain marks what it covers, the padding it needs included.
  ListDeltaRope moved;
  // The output is 3 + 2 = 5 long and the moved retain covers positions 1 to 6. The insert is cut
  // after its first value, and the old retain of 2 joins the 2 padded elements as a moved retain
  // of 4.
  moved.push_retain(1).push_retain(6, kMoved);
  rope.compose(moved);
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ins({1}), ins({2, 3}, 0, true), ret(4, true)}));
  expect_consistent(rope);

  // A retain without the mark never clears it.
  ListDeltaRope plain;
  // A length of 7 covers the whole output, 1 + 2 + 4, so no padding blurs the comparison.
  plain.push_retain(7);
  ListDeltaRope before = rope.clone();
  rope.compose(plain);
  EXPECT_EQ(debug_items(rope), debug_items(before));
}

TEST(ListDeltaRopeTest, ComposeReplaceShapes) {
  // In-place insertion into an insert with room.
  ListDeltaRope rope;
  rope.push_insert(vals({1, 2, 3}));
  ListDeltaRope add;
  // 3 + 2 = 5 values fit one item, so the new ones go between 1 and 2 without a cut.
  add.push_retain(1).push_insert(vals({8, 9}));
  rope.compose(add);
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ins({1, 8, 9, 2, 3})}));

  // No room: the insert is cut around the new item.
  ListDeltaRope six;
  six.push_insert(run(0, 6));
  ListDeltaRope three;
  // 6 + 3 = 9 values would be too many, so the old insert is cut at 2 and the new item stands
  // between its parts.
  three.push_retain(2).push_insert(run(10, 3));
  six.compose(three);
  EXPECT_EQ(debug_items(six), (std::vector<std::string>{ListDeltaItem::replace(run(0, 2)).debug_string(),
                                                        ListDeltaItem::replace(run(10, 3)).debug_string(),
                                                        ListDeltaItem::replace(run(2, 4)).debug_string()}));

  // A delete over retains and inserts: retains become deletes, inserts vanish
  // with their own deletes kept, the new value follows the deletes.
  ListDeltaRope mixed;
  mixed.push_retain(2).push_insert(vals({1, 2})).push_delete(3).push_retain(4);
  // The delete of 5 starts at output position 1 and takes 1 element of the first retain, both
  // inserted values and 2 of the last retain. Inserted values cancel out, so just the 1 and the 2
  // become new deletes; the 3 were there before. The neighbouring deletes stay separate items.
  ListDeltaRope wipe;
  wipe.push_retain(1).push_delete(5).push_insert(vals({7}));
  mixed.compose(wipe);
  EXPECT_EQ(debug_items(mixed),
            (std::vector<std::string>{ret(1), ins({}, 1), ins({}, 3), ins({}, 2), ins({7}), ret(2)}));
  expect_consistent(mixed);

  // Deletes past the end join a trailing pure delete.
  ListDeltaRope tail;
  tail.push_retain(2).push_delete(1);
  std::uint64_t index = 2;
  // Index 2 is the end of the output, so all 3 deletes fall on source elements and add to the 1
  // already there.
  tail.compose_replace(ArrayVec{}, kPlain, 3, index);
  EXPECT_EQ(debug_items(tail), (std::vector<std::string>{ret(2), ins({}, 4)}));
  EXPECT_EQ(index, 2u);

  // Beyond the end: padded with a retain; the index moves by the inserted length only.
  ListDeltaRope pad;
  pad.push_insert(vals({1}));
  index = 4;
  // The rope's output ends at 1, so positions 1 to 3 are padded by a retain of 3. The index goes
  // from 4 to 6 for the two values; the deletes do not move it.
  pad.compose_replace(vals({2, 3}), kPlain, 2, index);
  EXPECT_EQ(debug_items(pad), (std::vector<std::string>{ins({1}), ret(3), ins({2, 3}, 2)}));
  EXPECT_EQ(index, 6u);

  // Nothing inserted and nothing deleted: no change at all.
  index = 1;
  // The moved mark has no effect here either, as there is no value to carry it; the length stays 1
  // + 3 + 2 = 6.
  pad.compose_replace(ArrayVec{}, kMoved, 0, index);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(pad.len(), 6u);
}

TEST(ListDeltaRopeTest, ComposeWithItself) {
  ListDeltaRope rope;
  rope.push_retain(1).push_insert(vals({1, 2})).push_delete(1);
  // The argument is the rope being edited, so composition must not read back items it has just
  // written.
  rope.compose(rope);
  // Applied to its own output the delta inserts 1 2 again and deletes the
  // first 1 it inserted before.
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ret(1), ins({1, 2, 2}, 1)}));
  expect_consistent(rope);
}

TEST(ListDeltaRopeTest, DeleteInsideOneInsert) {
  ListDeltaRope rope;
  rope.push_insert(vals({1, 2, 3, 4, 5}));
  std::uint64_t index = 1;
  // The deleted values were inserted by this same delta, so they vanish without leaving a delete
  // count, and the two remaining ends are joined into one item.
  rope.compose_replace(ArrayVec{}, kPlain, 3, index);
  EXPECT_EQ(debug_items(rope), (std::vector<std::string>{ins({1, 5})}));

  // A delete in a retain, reaching past the rope's end.
  ListDeltaRope keep;
  keep.push_retain(5, kMoved);
  index = 3;
  // 2 of the 4 deletes turn the end of the retain into deletes and 2 reach source elements beyond
  // it; all 4 end up on the item that carries the new value.
  keep.compose_replace(vals({9}), kPlain, 4, index);
  EXPECT_EQ(debug_items(keep), (std::vector<std::string>{ret(3, true), ins({9}, 4)}));
  expect_consistent(keep);
}

// 17 values come out as 8 + 8 + 1, so each chunk fits one insert and the last one may be short.
TEST(ValueChunksTest, PacksEightValuesPerInsert) {
  std::vector<SorvValue> source;
  for (int i = 0; i < 17; ++i) source.push_back(SorvValue::i64(i));
  ValueChunks chunks(source, [](const SorvValue& v) { return ValueOrHandler(v); });
  std::vector<std::string> got;
  while (auto item = value_chunks_next(chunks)) got.push_back(item->debug_string());
  EXPECT_EQ(got, (std::vector<std::string>{ListDeltaItem::replace(run(0, 8)).debug_string(),
                                           ListDeltaItem::replace(run(8, 8)).debug_string(),
                                           ListDeltaItem::replace(run(16, 1)).debug_string()}));
  ValueChunks none({}, [](const SorvValue& v) { return ValueOrHandler(v); });
  EXPECT_FALSE(value_chunks_next(none));
  // An exhausted sequence stays exhausted: asking again gives nothing once more.
  EXPECT_FALSE(value_chunks_next(none));
}

// --- composition against a model: elements with the mark of the retains that kept them

struct Elem {
  std::int64_t value;
  // Set by a moved insert or by a moved retain that keeps the element; once set it stays.
  bool moved;
  friend bool operator==(const Elem&, const Elem&) = default;
};

// The reference model: walks the delta's items with a read position in the source. Retains copy
// elements, replaces write their values and skip the deleted ones. Retaining past the source
// throws through at(), so a delta that is too long cannot pass unnoticed.
std::vector<Elem> apply_delta(const ListDeltaRope& delta, const std::vector<Elem>& source) {
  std::vector<Elem> out;
  std::size_t at = 0;
  for (const ListDeltaItem& item : items_of(delta)) {
    if (const auto* r = item.as_retain()) {
      for (std::uint64_t i = 0; i < r->len; ++i) {
        Elem e = source.at(at++);
        // Marks add up, matching the rule that a plain retain does not clear an earlier mark.
        e.moved = e.moved || r->attr.from_move;
        out.push_back(e);
      }
      continue;
    }
    const auto& r = *item.as_replace();
    for (const ValueOrHandler& v : r.value) out.push_back({std::get<std::int64_t>(v.value()->variant()), r.attr.from_move});
    at += r.delete_len;
    if (at > source.size()) throw std::runtime_error("delete past the source");
  }
  while (at < source.size()) out.push_back(source[at++]);
  return out;
}

// Draws a delta that fits a source of source_len elements. next_value is shared by the caller's
// successive deltas, so no inserted value is used twice and a misplaced one shows up.
ListDeltaRope random_delta(std::mt19937_64& rng, std::uint64_t source_len, std::int64_t& next_value,
                           std::uint64_t max_steps) {
  ListDeltaRope d;
  // Counts the source elements not yet retained or deleted; both draws are capped by it, so the
  // delta stays within its source. Inserts leave it alone.
  std::uint64_t left = source_len;
  const std::uint64_t steps = pick(rng, 0, max_steps);
  for (std::uint64_t s = 0; s < steps; ++s) {
    const ListDeltaMeta meta{pick(rng, 0, 3) == 0};
    switch (pick(rng, 0, 2)) {
      case 0: {
        const std::uint64_t n = pick(rng, 0, std::min<std::uint64_t>(left, 12));
        d.push_retain(n, meta);
        left -= n;
        break;
      }
      case 1: {
        const std::uint64_t n = pick(rng, 0, std::min<std::uint64_t>(left, 6));
        d.push_delete(n);
        left -= n;
        break;
      }
      default: {
        // Eight is the most one insert item can hold.
        const std::size_t n = pick(rng, 0, 8);
        d.push_insert(run(next_value, n), meta);
        next_value += static_cast<std::int64_t>(n);
      }
    }
  }
  return d;
}

// Short deltas cover the edge cases densely; long ones grow trees of several
// levels, so that cuts, splits and rebalancing take part.
TEST(ListDeltaRopeTest, ComposeMatchesApplyingInTurn) {
  std::mt19937_64 rng(20240612);
  struct Size {
    int rounds;
    std::uint64_t source;
    std::uint64_t steps;
  };
  for (const Size size : {Size{400, 30, 8}, Size{12, 400, 150}}) {
    for (int round = 0; round < size.rounds; ++round) {
      std::vector<Elem> source;
      const auto n = static_cast<std::int64_t>(pick(rng, 0, size.source));
      // Source values are negative and inserted ones start at 0, so the two kinds cannot be
      // confused in a comparison.
      for (std::int64_t i = 0; i < n; ++i) source.push_back({-1 - i, false});
      std::int64_t next_value = 0;
      ListDeltaRope composed = random_delta(rng, source.size(), next_value, size.steps);
      std::vector<Elem> expected = apply_delta(composed, source);
      const int followers = static_cast<int>(pick(rng, 1, 6));
      for (int f = 0; f < followers; ++f) {
        // The new delta is drawn for the length of the output so far, because that is the sequence
        // it applies to.
        const ListDeltaRope next = random_delta(rng, expected.size(), next_value, size.steps);
        expected = apply_delta(next, expected);
        composed.compose(next);
        // The tree is checked first, so a broken structure is reported as such before its items
        // are read for the comparison.
        ASSERT_NO_THROW(expect_consistent(composed)) << "round " << round;
        // The property under test: one pass of the composed delta over the original source equals
        // applying the deltas one after another. Checking after every follower names the first
        // step that breaks it.
        ASSERT_EQ(apply_delta(composed, source), expected) << "round " << round << " step " << f;
      }
    }
  }
}

}  // namespace
}  // namespace velkor::docengine::delta_rope_test
