/*
 * Lays two marks of the same key over "abcd" and asks which styles apply at several insertion
 * points. Between b and c both marks apply, yet the map holds one entry for the key, the mark with
 * Lamport 30 rather than 20. Points in front of the anchors or at the end get an empty map.
 */
#include "docengine/doc/text_insert_styles.h"

#include <gtest/gtest.h>

#include "docengine/container/richtext/richtext_test_util.h"

namespace velkor::docengine {
namespace {

using richtext_test::layout;
using richtext_test::style;
using richtext_test::TextBuffer;
using richtext_test::typed;

TEST(TextStylesAtInsert, OnlyMarksSpanningTheInsertionPoint) {
  TextBuffer buf;
  RichtextState s = typed(buf, "abcd");
  EXPECT_TRUE(text_styles_at_insert(s, 2).empty());  // no marks yet

  s.mark(1, 3, style("bold", SorvValue::boolean(true), 0, 20, 1));
  s.mark(1, 5, style("bold", SorvValue::string("heavy"), 0, 30, 2));  // around the first mark
  ASSERT_EQ(layout(s), "a|<|<|bc|>|>|d");
  const std::uint64_t len = s.len_entity();
  ASSERT_EQ(len, 8U);

  // Positions count style anchors as well as characters, so a is entity 0, the two start anchors
  // are 1 and 2, and c is 4.
  const TextStyleMap inside = text_styles_at_insert(s, 4);  // between b and c
  ASSERT_EQ(inside.size(), 1U);
  const StyleMetaItem& bold = inside.at(InternalString("bold"));
  EXPECT_EQ(bold.lamport, 30U);
  EXPECT_EQ(bold.peer, 2U);
  EXPECT_EQ(bold.value, SorvValue::string("heavy"));

  for (const std::uint64_t outside : {std::uint64_t{0}, std::uint64_t{1}, len}) {
    EXPECT_TRUE(text_styles_at_insert(s, outside).empty()) << outside;
  }
}

}  // namespace
}  // namespace velkor::docengine
