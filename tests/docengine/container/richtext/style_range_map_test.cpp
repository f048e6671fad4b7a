// The style range map: inserts at stretch boundaries, annotation with its record,
// removal of marks, and the tree binding's joins.
#include <gtest/gtest.h>

#include "docengine/container/richtext/style_range_map.h"
#include "richtext_test_util.h"

namespace velkor::docengine {
namespace {

using namespace richtext_test;

// (len, key names) of every stretch before the unstyled tail.
std::vector<std::pair<std::uint64_t, std::string>> stretches(const StyleRangeMap& map) {
  // Only key names are kept, so neighbouring stretches can print alike and still be separate
  // leaves, as two bold ones do below.
  std::vector<std::pair<std::uint64_t, std::string>> out;
  BTreeIter it = map.tree().iter();
  while (const StyleRangeElem* e = map.tree().iter_next(it)) {
    std::string keys;
    for (const Styles::Entry& entry : e->styles.entries()) keys += std::string(entry.key.as_str()) + ";";
    out.emplace_back(e->len, keys);
  }
  // The last stretch is the unstyled tail that even a new map holds. Dropping it keeps its huge
  // length out of the expected lists, and also hides inserts that only lengthen it.
  out.pop_back();
  return out;
}

using Stretches = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(StyleRangeMap, InsertAtStretchBoundaries) {
  const auto bold = style("bold", SorvValue::boolean(true), 0, 1);
  const auto italic = style("italic", SorvValue::boolean(true), 0, 2);
  {
    StyleRangeMap m;
    EXPECT_TRUE(m.insert(3, 1).empty());  // no style yet: nothing changes
    m.annotate(2, 5, bold);
    // Position 3 is inside the bold stretch 2 to 5, so that stretch grows from 3 to 4 and the new
    // text takes its mark. Position 6 is now its end, and text put there goes unstyled into the
    // tail.
    EXPECT_TRUE(m.insert(3, 1).contains(*bold));
    EXPECT_EQ(stretches(m), (Stretches{{2, ""}, {4, "bold;"}}));
    EXPECT_TRUE(m.insert(6, 1).empty());
    EXPECT_EQ(stretches(m), (Stretches{{2, ""}, {4, "bold;"}}));
  }
  {
    StyleRangeMap m;
    m.annotate(2, 9, bold);
    m.annotate(5, 8, italic);
    // Position 5 has bold on its left and bold with italic on its right. The new text gets only
    // what both sides share, in a stretch of its own with length 1.
    const Styles got = m.insert(5, 1);
    EXPECT_TRUE(got.contains(*bold));
    EXPECT_FALSE(got.contains(*italic));
    EXPECT_EQ(stretches(m), (Stretches{{2, ""}, {3, "bold;"}, {1, "bold;"}, {3, "bold;italic;"}, {1, "bold;"}}));
  }
  {
    StyleRangeMap m;
    m.annotate(2, 5, bold);
    // The left side has no marks, so nothing is shared and a separate unstyled stretch appears
    // before bold. An insert at 0 instead lengthens the first stretch, from 2 to 4.
    EXPECT_TRUE(m.insert(2, 1).empty());
    EXPECT_EQ(stretches(m), (Stretches{{2, ""}, {1, ""}, {3, "bold;"}}));
    EXPECT_TRUE(m.insert(0, 2).empty());
    EXPECT_EQ(stretches(m), (Stretches{{4, ""}, {1, ""}, {3, "bold;"}}));
  }
  {
    StyleRangeMap m;
    m.annotate(0, 3, bold);
    // With bold starting at 0 there is nothing to its left, so text inserted at the very start
    // stays unstyled and pushes the mark along.
    m.insert(0, 2);
    EXPECT_EQ(stretches(m), (Stretches{{2, ""}, {3, "bold;"}}));
  }
}

TEST(StyleRangeMap, AnnotateSplitsOnceAndRecordsEveryStretch) {
  const auto bold = style("bold", SorvValue::boolean(true), 0, 1);
  const auto bold2 = style("bold", SorvValue::boolean(false), 0, 5);
  const auto link = style("link", SorvValue::string("x"), 0, 3);
  StyleRangeMap m;
  m.annotate(12, 100, link);
  StyleRecord record{10, {}};
  // The range crosses the start of the link at 12, so the record gets one entry for 10 to 12 and
  // one for 12 to 15. Its pos moves from 10 to the end of the range.
  m.annotate(10, 15, bold, &record);
  ASSERT_EQ(record.entries.size(), 2u);
  EXPECT_EQ(record.entries[0].start, 10u);
  EXPECT_EQ(record.entries[0].end, 12u);
  EXPECT_EQ(record.entries[1].start, 12u);
  EXPECT_EQ(record.entries[1].end, 15u);
  EXPECT_EQ(record.pos, 15u);
  EXPECT_TRUE(record.entries[1].styles.contains(*link));
  const std::size_t leaves = m.tree().leaf_arena().len();
  StyleRecord again{10, {}};
  m.annotate(10, 15, bold, &again);  // on existing boundaries, the same mark
  EXPECT_EQ(m.tree().leaf_arena().len(), leaves);
  EXPECT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(m.styles_at(11).find(InternalString("bold"))->size(), 1u);
  m.annotate(11, 11, bold2);  // empty range: may cut, adds nothing
  EXPECT_EQ(m.styles_at(11).find(InternalString("bold"))->size(), 1u);
  // A second mark with the same key is kept beside the first instead of replacing it. Marks are
  // ordered by Lamport time, so the one with time 5 comes last and supplies the attribute value.
  m.annotate(10, 12, bold2);
  const auto& marks = *m.styles_at(11).find(InternalString("bold"));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks.back(), bold2);  // greater Lamport time wins
  EXPECT_EQ(m.styles_at(11).to_attributes().map.at("bold"), SorvValue::boolean(false));
  m.tree().check_invariants();
}

TEST(StyleRangeMap, RemovingAnEndAnchorTakesItsMarkOut) {
  const auto bold = style("bold", SorvValue::boolean(true), 0, 1);
  StyleRangeMap m;
  m.annotate(1, 4, bold);  // a < b > c
  // Italic cuts the bold range into several stretches, so removing bold has to reach further back
  // than the stretch next to its end anchor.
  m.annotate(2, 3, style("italic", SorvValue::boolean(true), 0, 2));
  // The collector starts at 3, the entity index of the end anchor being removed.
  StyleRemovalCollector c(&m, 3);
  c.on_removed(StyleAnchor{bold, AnchorType::End});
  ASSERT_TRUE(c.changed().has_value());
  EXPECT_EQ(*c.changed(), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
  EXPECT_FALSE(m.styles_at(1).contains(*bold));
  EXPECT_FALSE(m.styles_at(2).contains(*bold));
  EXPECT_TRUE(m.has_style());
  StyleRemovalCollector text_only(&m, 0);
  TextBuffer buf;
  // Neither text nor a start anchor reports a change; here the mark is taken out when its end
  // anchor goes.
  text_only.on_removed(TextChunk::make(buf.add("ab"), IdFull{}));
  text_only.on_removed(StyleAnchor{bold, AnchorType::Start});
  EXPECT_FALSE(text_only.changed().has_value());
  m.remove(0, 3);
  EXPECT_TRUE(m.insert(1, 2).empty());  // still recording once styled
}

TEST(StyleRangeMap, StyleSetEqualityAndTreeJoins) {
  Styles a;
  Styles b;
  a.add(style("bold", SorvValue::boolean(true), 0, 1));
  b.add(style("bold", SorvValue::boolean(true), 0, 1));  // another object, equal fields
  EXPECT_TRUE(style_map_eq(a, b));
  // b now holds two bold marks against the single one in a, so sharing a key and one equal mark is
  // not enough.
  b.add(style("bold", SorvValue::boolean(true), 0, 2));
  EXPECT_FALSE(style_map_eq(a, b));
  Styles c;
  c.add(style("bold", SorvValue::boolean(false), 0, 1));  // same order, other value
  EXPECT_FALSE(style_map_eq(a, c));
  EXPECT_TRUE(style_map_eq(Styles{}, Styles{}));

  StyleRangeTree tree;
  tree.push(StyleRangeElem{3, a});
  // A stretch of length zero adds no leaf, even though its styles differ from those before it.
  tree.push(StyleRangeElem{0, c});
  EXPECT_EQ(tree.leaf_arena().len(), 1u);
  tree.push(StyleRangeElem{4, b});
  EXPECT_EQ(tree.leaf_arena().len(), 2u);
  // Joining adds the lengths, 3 + 4 = 7.
  StyleRangeElem left{3, a};
  StyleRangeTrait::join_next(left, StyleRangeElem{4, a});
  EXPECT_EQ(left.len, 7u);
  EXPECT_EQ(StyleRangeMap().tree().root_cache(), 4611686018427387903);
}

TEST(StyleRangeMap, DefaultStyleConfiguration) {
  const StyleConfigMap c = StyleConfigMap::default_text_styles();
  // The comparison covers the whole map, so a key added to or dropped from the defaults fails too.
  // The std::less<> comparator is part of the map's type, which must match for the two to be
  // compared.
  const std::map<std::string, std::uint8_t, std::less<>> want{{"bold", 1},      {"italic", 1},  {"underline", 1},
                                                              {"link", 3},      {"highlight", 3}, {"comment", 3},
                                                              {"code", 3}};
  EXPECT_EQ(c.map, want);
}

}  // namespace
}  // namespace velkor::docengine
