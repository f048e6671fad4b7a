// The order of renames and the stamp a group's metadata keeps for the name
// it holds: what a stored stamp reads back as, and what a new local rename
// is stamped with.
#include <gtest/gtest.h>

#include "group_mesh/rename_order.h"

namespace velkor::group_mesh {
namespace {

TEST(RenameOrder, LaterTimeThenGreaterRenamerThenGreaterName) {
  const RenameStamp held{.renamed_at_ms = 100, .renamed_by = "m"};
  struct Case {
    RenameStamp stamp;
    std::string_view name;
    bool outranks;
  };
  const Case cases[] = {
      {{101, "a"}, "a", true},  {{99, "z"}, "z", false}, {{100, "n"}, "a", true},
      {{100, "l"}, "z", false}, {{100, "m"}, "Y", true}, {{100, "m"}, "X", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rename_outranks(c.stamp, c.name, held, "X"), c.outranks) << c.stamp.renamed_at_ms << c.stamp.renamed_by;
  }
  EXPECT_EQ(next_rename_time(std::nullopt, 50), 50U);
  EXPECT_EQ(next_rename_time(held, 500), 500U);
  EXPECT_EQ(next_rename_time(held, 100), 101U);
  EXPECT_EQ(next_rename_time(RenameStamp{UINT64_MAX, "m"}, 5), UINT64_MAX);
}

TEST(RenameOrder, StampKeptInTheMetadataRecord) {
  mls::GroupMetadata metadata;
  metadata.custom["note"] = "kept";
  EXPECT_EQ(held_rename_stamp(metadata), std::nullopt);
  const RenameStamp stamp{.renamed_at_ms = 1'700'000'000'123, .renamed_by = "vel1alice"};
  hold_rename_stamp(metadata, stamp);
  auto stored = mls::GroupMetadata::from_json(metadata.to_json());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(held_rename_stamp(*stored), stamp);
  hold_rename_stamp(metadata, std::nullopt);
  EXPECT_EQ(held_rename_stamp(metadata), std::nullopt);
  EXPECT_EQ(metadata.custom, (std::map<std::string, std::string>{{"note", "kept"}}));

  // A stored time that is not a plain decimal number leaves the name unstamped.
  for (const char* text : {"", "12x", "-1", " 12", "18446744073709551616"}) {
    hold_rename_stamp(metadata, stamp);
    metadata.custom["renamed_at_ms"] = text;
    EXPECT_EQ(held_rename_stamp(metadata), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace velkor::group_mesh
