// The order of renames and the stamp a group's metadata keeps for the name
// it holds: what a stored stamp reads back as, and what a new local rename
// is stamped with.
#include <gtest/gtest.h>

#include "group_mesh/rename_order.h"

namespace velkor::group_mesh {
namespace {

TEST(RenameOrder, LaterTimeThenGreaterRenamerThenGreaterName) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  struct Case {
    std::uint64_t held_at;
    RenameStamp stamp;
    std::string_view name;
    bool outranks;
  };
  // Each against the name "X" set by "m" at `held_at`.
  const Case cases[] = {
      {100, {101, "a"}, "a", true},
      {100, {99, "z"}, "z", false},
      {100, {100, "n"}, "a", true},
      {100, {100, "l"}, "z", false},
      {100, {100, "m"}, "Y", true},
      {100, {100, "m"}, "X", false},
      // Times on a circle: just past the top of the range comes 0.
      {UINT64_MAX, {0, "a"}, "a", true},
      {UINT64_MAX, {kNow, "a"}, "a", true},
      {UINT64_MAX, {UINT64_MAX - 1, "z"}, "z", false},
      // More than half the range ahead counts as behind; exactly half, the
      // greater number is the later.
      {kNow, {UINT64_MAX, "z"}, "z", false},
      {kNow, {kNow + kHalf - 1, "a"}, "a", true},
      {kNow, {kNow + kHalf, "a"}, "a", true},
      {kNow + kHalf, {kNow, "z"}, "z", false},
      {kNow, {kNow + kHalf + 1, "z"}, "z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rename_outranks(c.stamp, c.name, RenameStamp{c.held_at, "m"}, "X"), c.outranks)
        << c.held_at << " " << c.stamp.renamed_at_ms << c.stamp.renamed_by;
  }
}

// A local rename is stamped so that every member puts it after the name it
// replaces, wherever in the range that name's stamp lies.
TEST(RenameOrder, ANewRenameAlwaysComesAfterTheHeldOne) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  EXPECT_EQ(next_rename_time(std::nullopt, 50), 50U);
  struct Case {
    std::uint64_t held_at;
    std::uint64_t now;
    std::uint64_t next;
  };
  const Case cases[] = {
      {100, 500, 500},
      {100, 100, 101},
      {500, 100, 501},
      {UINT64_MAX, 5, 5},
      {UINT64_MAX, UINT64_MAX - 10, 0},
      {kHalf + 5, 5, kHalf + 6},
      {kHalf + 6, 5, 5},
  };
  for (const Case& c : cases) {
    const RenameStamp held{c.held_at, "m"};
    const std::uint64_t next = next_rename_time(held, c.now);
    EXPECT_EQ(next, c.next) << c.held_at << " " << c.now;
    EXPECT_TRUE(rename_outranks(RenameStamp{next, "a"}, "A", held, "Z")) << c.held_at << " " << c.now;
  }
}

TEST(RenameOrder, StampKeptInTheMetadataRecord) {
  mls::GroupMetadata metadata;
  metadata.custom["note"] = "kept";
  EXPECT_EQ(held_rename_stamp(metadata), std::nullopt);
  const RenameStamp stamp{.renamed_at_ms = 1'700'000'000'123, .renamed_by = "vel1alice"};
  hold_group_name(metadata, "Crew", stamp);
  auto stored = mls::GroupMetadata::from_json(metadata.to_json());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "Crew");
  EXPECT_EQ(held_rename_stamp(*stored), stamp);
  hold_group_name(metadata, "Team", std::nullopt);
  EXPECT_EQ(metadata.name, "Team");
  EXPECT_EQ(held_rename_stamp(metadata), std::nullopt);
  EXPECT_EQ(metadata.custom, (std::map<std::string, std::string>{{"note", "kept"}}));

  // A stored time that is not a plain decimal number leaves the name unstamped.
  for (const char* text : {"", "12x", "-1", " 12", "18446744073709551616"}) {
    hold_group_name(metadata, "Crew", stamp);
    metadata.custom["renamed_at_ms"] = text;
    EXPECT_EQ(held_rename_stamp(metadata), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace velkor::group_mesh
