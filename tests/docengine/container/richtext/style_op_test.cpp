/*
 * Checks that mark equality and hashing go by field values, comparing one base mark with an
 * identical copy and with copies that differ in a single field.
 */
#include "docengine/richtext/style_op.h"

#include <gtest/gtest.h>

#include <memory>

namespace velkor::docengine {
namespace {

StyleOp bold_mark() {
  return StyleOp{20, 1, 10, InternalString("bold"), SorvValue::boolean(true), TextStyleInfo::from_byte(6)};
}

TEST(StyleOp, EqualMarksInSeparateRecordsAreEqualAndHashEqual) {
  // Two separate allocations make sure that a comparison of pointers could not pass.
  const auto a = std::make_shared<const StyleOp>(bold_mark());
  const auto b = std::make_shared<const StyleOp>(bold_mark());
  EXPECT_TRUE(same_style(*a, *b));
  EXPECT_EQ(a->hash(), b->hash());
}

TEST(StyleOp, EachFieldTellsMarksApart) {
  const StyleOp base = bold_mark();
  // Each copy gets exactly one change, so a field left out of same_style or hash fails on its own,
  // and the debug text names it.
  StyleOp variants[6] = {base, base, base, base, base, base};
  variants[0].lamport = 21;
  variants[1].peer = 2;
  variants[2].cnt = 11;
  variants[3].key = InternalString("italic");
  variants[4].value = SorvValue::null();
  variants[5].info = TextStyleInfo::from_byte(2);
  for (const StyleOp& other : variants) {
    EXPECT_FALSE(same_style(base, other)) << other.debug_string();
    EXPECT_NE(base.hash(), other.hash()) << other.debug_string();
  }
}

}  // namespace
}  // namespace velkor::docengine
