/*
 * Pins the table of reserved content prefixes and the check that matches a message against it. The
 * first test fixes the size, three positions and the rule for overlapping entries; the second runs
 * the check on literal contents and on the table's own entries.
 */
#include "protocol/reserved_prefixes.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::protocol {
namespace {

TEST(ReservedPrefixes, TableHoldsThirtySixPrefixesOnlyTheServiceFamilyPrefixesOthers) {
  ASSERT_EQ(kReservedPrefixes.size(), 36U);
  EXPECT_EQ(kReservedPrefixes.front(), "__MLS_KEY_PKG__");
  EXPECT_EQ(kReservedPrefixes[31], "__SVC_");
  EXPECT_EQ(kReservedPrefixes.back(), "__SVC_RESP__");
  for (std::string_view a : kReservedPrefixes) {
    EXPECT_TRUE(a.starts_with("__")) << a;
    for (std::string_view b : kReservedPrefixes) {
      // Every string starts with itself, so that pair is skipped. `__SVC_` is a family prefix that
      // also begins entries such as `__SVC_RESP__`.
      if (a == b || a == "__SVC_") continue;
      EXPECT_FALSE(b.starts_with(a)) << a << " begins " << b;
    }
  }
}

TEST(ReservedPrefixes, OnlyAnExactLeadingMatchIsReserved) {
  struct Case {
    std::string content;
    bool reserved;
  };
  const Case cases[] = {
      {"__TYPING__", true},
      {"__TYPING__{\"typing\":true}", true},
      {"__SVC_", true},
      {"__SVC_ANYTHING", true},
      {"__CUSTODY_RECEIPT__{}", true},
      {"__MLS_ENC", false},
      {" __TYPING__", false},
      {"__typing__", false},
      {"hello __TYPING__", false},
      {"", false},
      {"_", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_reserved_internal_prefix(c.content), c.reserved) << c.content;
  for (std::string_view prefix : kReservedPrefixes) EXPECT_TRUE(is_reserved_internal_prefix(prefix)) << prefix;
}

}  // namespace
}  // namespace velkor::protocol
