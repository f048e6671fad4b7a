/*
 * Drives MergeIterator and MemTableIter from the front, from the back and from both ends at once,
 * and compares what they yield with lists of "key=value" strings. The merge reads one MemTable of
 * pending writes and a list of SsTables. For a key held by several sources the MemTable wins, then
 * the later table in the list. An empty value marks a removal. Draining uses an iterator up, so
 * the tests build a new one over the same sources for each direction.
 */
#include "docengine/kv_store/merge_iter.h"

#include <gtest/gtest.h>

#include "table_helpers.h"

namespace velkor::docengine {
namespace {

using namespace test;

MemTable mem(const std::map<std::string, std::string>& entries) {
  MemTable out;
  for (const auto& [k, v] : entries) out.emplace(concat_slice(as_bytes(k)), concat_slice(as_bytes(v)));
  return out;
}

// Builds one table per map and keeps the order, which decides the winner when two tables hold the
// same key. The last argument keeps entries with empty values, so a table could carry removals
// too.
std::vector<SsTable> tables(const std::vector<std::map<std::string, std::string>>& contents) {
  std::vector<SsTable> out;
  for (const auto& c : contents) out.push_back(build_table(c, 4096, CompressionType::None, true));
  return out;
}

// A removal that is handed out renders as "d=", while an exhausted iterator renders as "none", so
// a comparison can tell the two apart.
std::string render(const std::optional<KvEntry>& e) {
  return e ? to_string(e->first) + "=" + to_string(e->second) : "none";
}

std::vector<std::string> forward(KvIterator& it) {
  std::vector<std::string> out;
  while (auto e = it.next()) out.push_back(render(e));
  return out;
}

std::vector<std::string> backward(KvIterator& it) {
  std::vector<std::string> out;
  while (auto e = it.next_back()) out.push_back(render(e));
  return out;
}

using V = std::vector<std::string>;

// Key d is live in the first table but has an empty pending value, so the hiding walk must skip
// both the removal and the "old" value beneath it. Key c is in both tables and takes its value
// from the second.
TEST(MergeIter, NewestSourceWinsAndTombstonesHide) {
  const MemTable pending = mem({{"b", "pending"}, {"d", ""}, {"f", "new"}});
  const auto ts = tables({{{"a", "old"}, {"b", "old"}, {"c", "old"}, {"d", "old"}},  // first import
                          {{"c", "newer"}, {"e", "newer"}}});                          // second import
  const V expected{"a=old", "b=pending", "c=newer", "e=newer", "f=new"};
  MergeIterator f(pending, ts, KeyBound::unbounded(), KeyBound::unbounded(), true);
  EXPECT_EQ(forward(f), expected);
  MergeIterator b(pending, ts, KeyBound::unbounded(), KeyBound::unbounded(), true);
  EXPECT_EQ(backward(b), V(expected.rbegin(), expected.rend()));

  // The export walk keeps removals, and still drops what they shadow.
  MergeIterator all(pending, ts, KeyBound::unbounded(), KeyBound::unbounded(), false);
  EXPECT_EQ(forward(all), (V{"a=old", "b=pending", "c=newer", "d=", "e=newer", "f=new"}));
}

// Ranges without a live entry must end at once from either end, whether the sources are empty or
// hold only removals.
TEST(MergeIter, EmptyAndTombstoneOnlyRanges) {
  const MemTable none;
  const auto empty_tables = tables({{}});
  MergeIterator a(none, empty_tables, KeyBound::unbounded(), KeyBound::unbounded(), true);
  EXPECT_EQ(render(a.next()), "none");
  EXPECT_EQ(render(a.next_back()), "none");

  const MemTable removals = mem({{"a", ""}, {"b", ""}});
  const auto t = tables({{{"a", "1"}, {"b", "2"}, {"c", "3"}}});
  // Excluding c leaves a and b, which are both removed, so a single call has to step over the
  // entire range before it can report the end.
  MergeIterator r(removals, t, KeyBound::unbounded(), KeyBound::excluded(as_bytes("c")), true);
  EXPECT_EQ(render(r.next_back()), "none");
  EXPECT_EQ(render(r.next()), "none");
  // MemTableIter has no flag for removals: it hides them by itself.
  MemTableIter only(mem_range(removals, KeyBound::unbounded(), KeyBound::unbounded()));
  EXPECT_EQ(render(only.next()), "none");
  EXPECT_EQ(render(only.next_back()), "none");
}

// Once one end has taken the only entry, the other end must not hand it out again.
TEST(MergeIter, SinglePendingEntryFromEitherEnd) {
  const MemTable one = mem({{"k", "v"}});
  const auto t = tables({{}});
  MergeIterator a(one, t, KeyBound::unbounded(), KeyBound::unbounded(), true);
  EXPECT_EQ(render(a.next()), "k=v");
  EXPECT_EQ(render(a.next_back()), "none");
  MergeIterator b(one, t, KeyBound::unbounded(), KeyBound::unbounded(), true);
  EXPECT_EQ(render(b.next_back()), "k=v");
  EXPECT_EQ(render(b.next()), "none");
  MemTableIter c(mem_range(one, KeyBound::unbounded(), KeyBound::unbounded()));
  EXPECT_EQ(render(c.next_back()), "k=v");
  EXPECT_EQ(render(c.next()), "none");
}

TEST(MergeIter, AlternatingEndsMeetOnce) {
  const MemTable pending = mem({{"b", "p"}, {"e", "p"}, {"h", ""}, {"k", "p"}});
  const auto ts = tables({{{"a", "t1"}, {"c", "t1"}, {"e", "t1"}, {"h", "t1"}, {"j", "t1"}},
                          {{"c", "t2"}, {"d", "t2"}, {"j", "t2"}, {"l", "t2"}}});
  // Every interleaving of the two ends over 8 live keys.
  for (int pattern = 0; pattern < 256; ++pattern) {
    MergeIterator it(pending, ts, KeyBound::unbounded(), KeyBound::unbounded(), true);
    V front, back;
    for (int step = 0; step < 10; ++step) {
      // Bit n of the pattern picks the end for step n, and steps 8 and 9 reuse bits 0 and 1.
      // Pattern 1 takes a from the front, then l, k, j, e, d, c and b from the back. The two extra
      // steps run after the keys are used up and must add nothing.
      const bool from_front = (pattern >> (step % 8)) & 1;
      auto e = from_front ? it.next() : it.next_back();
      if (e) (from_front ? front : back).push_back(render(e));
    }
    // The back entries were collected in descending order, so appending them reversed gives one
    // ascending list in which a lost or repeated key shows up.
    front.insert(front.end(), back.rbegin(), back.rend());
    EXPECT_EQ(front, (V{"a=t1", "b=p", "c=t2", "d=t2", "e=p", "j=t2", "k=p", "l=t2"})) << pattern;
    EXPECT_EQ(render(it.next()), "none");
    EXPECT_EQ(render(it.next_back()), "none");
  }
}

TEST(MergeIter, BoundsApplyToEverySource) {
  const MemTable pending = mem({{"b", "p"}, {"d", "p"}, {"f", "p"}});
  const auto ts = tables({{{"a", "t"}, {"c", "t"}, {"d", "t"}, {"g", "t"}}});
  struct Case {
    KeyBound start;
    KeyBound end;
    V keys;
  };
  // With d excluded on both sides, the start lies after d and the end before it. The bounds cross,
  // and the result must be an empty range.
  const Case cases[] = {
      {KeyBound::included(as_bytes("b")), KeyBound::included(as_bytes("d")), {"b=p", "c=t", "d=p"}},
      {KeyBound::excluded(as_bytes("b")), KeyBound::excluded(as_bytes("d")), {"c=t"}},
      {KeyBound::excluded(as_bytes("a")), KeyBound::included(as_bytes("c")), {"b=p", "c=t"}},
      {KeyBound::included(as_bytes("d")), KeyBound::unbounded(), {"d=p", "f=p", "g=t"}},
      {KeyBound::excluded(as_bytes("d")), KeyBound::excluded(as_bytes("d")), {}},
      {KeyBound::included(as_bytes("d")), KeyBound::included(as_bytes("d")), {"d=p"}},
  };
  for (const auto& c : cases) {
    MergeIterator f(pending, ts, c.start, c.end, true);
    EXPECT_EQ(forward(f), c.keys);
    MergeIterator b(pending, ts, c.start, c.end, true);
    EXPECT_EQ(backward(b), V(c.keys.rbegin(), c.keys.rend()));
  }
  // Pending writes alone follow the same bounds.
  MemTableIter m(mem_range(pending, KeyBound::excluded(as_bytes("b")), KeyBound::included(as_bytes("f"))));
  EXPECT_EQ(forward(m), (V{"d=p", "f=p"}));
}

TEST(MergeIter, SteppingOperations) {
  const MemTable pending = mem({{"a", "1"}, {"b", ""}, {"c", "3"}});
  const auto ts = tables({{{"d", "4"}, {"e", "5"}}});
  MergeIterator it(pending, ts, KeyBound::unbounded(), KeyBound::unbounded(), true);
  // The hint promises nothing: the lower bound is 0 and there is no upper bound.
  EXPECT_EQ(it.size_hint().first, 0u);
  EXPECT_FALSE(it.size_hint().second.has_value());
  EXPECT_EQ(render(it.nth(0)), "a=1");
  EXPECT_EQ(render(it.nth(1)), "d=4");  // the removed b is not a step
  EXPECT_EQ(render(it.nth_back(0)), "e=5");
  // Advancing returns the number of steps that could not be made. Here a, d and e were returned
  // and c was skipped, so all 3 are left over.
  EXPECT_EQ(it.advance_back_by(3), 3u);
  EXPECT_EQ(render(it.nth(0)), "none");

  MergeIterator again(pending, ts, KeyBound::unbounded(), KeyBound::unbounded(), true);
  EXPECT_EQ(again.advance_by(2), 0u);
  // After a and c are skipped, d and e remain. nth_back(1) passes e and returns d.
  EXPECT_EQ(render(again.nth_back(1)), "d=4");
  EXPECT_EQ(render(again.nth(0)), "none");
  MemTableIter m(mem_range(pending, KeyBound::unbounded(), KeyBound::unbounded()));
  // Only a and c are live, so 2 of the 5 steps succeed and 3 remain.
  EXPECT_EQ(m.advance_by(5), 3u);
}

}  // namespace
}  // namespace velkor::docengine
