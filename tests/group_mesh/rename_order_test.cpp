// The order of renames and the stamp a group's metadata keeps for the name
// it holds: which rename a member keeps whatever order they arrive in, what
// a stored stamp reads back as, and what a new local rename is stamped
// with.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "group_mesh/rename_order.h"

namespace velkor::group_mesh {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kLead = kRenameStampLeadMs;

TEST(RenameOrder, LaterTimeThenGreaterRenamerThenGreaterName) {
  struct Case {
    std::uint64_t held_at;
    RenameStamp stamp;
    std::string_view name;
    bool outranks;
  };
  // Each against the name "X" set by "m" at `held_at`: a plain order, with
  // no wrap at either end of the range.
  const Case cases[] = {
      {100, {101, "a"}, "a", true},
      {100, {99, "z"}, "z", false},
      {100, {100, "n"}, "a", true},
      {100, {100, "l"}, "z", false},
      {100, {100, "m"}, "Y", true},
      {100, {100, "m"}, "X", false},
      {UINT64_MAX, {0, "z"}, "z", false},
      {0, {UINT64_MAX, "a"}, "a", true},
      {UINT64_MAX, {UINT64_MAX - 1, "z"}, "z", false},
      {UINT64_MAX - 1, {UINT64_MAX, "a"}, "a", true},
      {UINT64_MAX, {UINT64_MAX, "n"}, "a", true},
      {kNow, {kNow + (std::uint64_t{1} << 63) + 1, "a"}, "a", true},
      {kNow + (std::uint64_t{1} << 63) + 1, {kNow, "z"}, "z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rename_outranks(c.stamp, c.name, RenameStamp{c.held_at, "m"}, "X"), c.outranks)
        << c.held_at << " " << c.stamp.renamed_at_ms << c.stamp.renamed_by;
  }
}

// Three renames whose times lie a quarter and then more than half the range
// apart: every member keeps the same one whichever order they arrive in,
// the latest of those its clock believes.
TEST(RenameOrder, EveryArrivalOrderEndsInOneName) {
  struct Rename {
    RenameStamp stamp;
    std::string_view name;
  };
  constexpr std::uint64_t kA = kNow;
  const std::array<Rename, 3> renames = {
      Rename{{kA, "vel1a"}, "one"},
      Rename{{kA + (std::uint64_t{1} << 62), "vel1b"}, "two"},
      Rename{{kA + (std::uint64_t{1} << 63) + (std::uint64_t{1} << 61), "vel1c"}, "three"},
  };
  struct Clock {
    std::uint64_t now;
    std::string_view kept;
  };
  // At the first rename's time the third is too far ahead to believe; at
  // the third's own time all three are believed.
  const Clock clocks[] = {{kA, "two"}, {renames[2].stamp.renamed_at_ms, "three"}};
  for (const Clock& clock : clocks) {
    std::array<std::size_t, 3> order = {0, 1, 2};
    int orders = 0;
    do {
      std::optional<RenameStamp> held;
      std::string held_name = "Team";
      for (std::size_t index : order) {
        const Rename& rename = renames[index];
        if (judge_rename(rename.stamp, rename.name, held, held_name, clock.now) == RenameVerdict::Apply) {
          held = rename.stamp;
          held_name = rename.name;
        }
      }
      EXPECT_EQ(held_name, clock.kept) << clock.now << " " << order[0] << order[1] << order[2];
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 6);
  }
}

TEST(RenameOrder, WhatAMemberDoesWithAPeersRename) {
  using enum RenameVerdict;
  constexpr std::uint64_t kTop = UINT64_MAX;
  struct Case {
    std::optional<std::uint64_t> stamp_at;  // none: a peer that does not stamp
    std::optional<std::uint64_t> held_at;   // none: an unstamped name
    std::uint64_t now;
    RenameVerdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, kNow, kNow, Apply},
      {std::nullopt, kTop, kNow, Apply},
      {kNow, std::nullopt, kNow, Apply},
      {kNow - 1, kNow, kNow, ComesBefore},
      {kNow + 1, kNow, kNow, Apply},
      // A peer's stamp up to the lead ahead is believed; one past it, or
      // the top of the range, is refused, with or without a held name.
      {kNow + kLead, kNow, kNow, Apply},
      {kNow + kLead + 1, kNow, kNow, TooFarAhead},
      {kNow + kLead + 1, std::nullopt, kNow, TooFarAhead},
      {kTop, std::nullopt, kNow, TooFarAhead},
      {kTop, kTop, kNow, TooFarAhead},
      // A held stamp this device would refuse (stored by an earlier version
      // or carried by a Welcome) pins nothing.
      {kNow, kTop, kNow, Apply},
      {0, kNow + kLead + 1, kNow, Apply},
      {0, kNow + kLead, kNow, ComesBefore},
      // A clock within the lead of the top believes every stamp; the order
      // still decides.
      {kTop, kTop - 1, kTop - kLead, Apply},
      {kTop - 1, kTop, kTop - kLead, ComesBefore},
  };
  for (const Case& c : cases) {
    std::optional<RenameStamp> stamp;
    if (c.stamp_at) stamp = RenameStamp{*c.stamp_at, "p"};
    std::optional<RenameStamp> held;
    if (c.held_at) held = RenameStamp{*c.held_at, "m"};
    EXPECT_EQ(judge_rename(stamp, "N", held, "X", c.now), c.verdict)
        << c.stamp_at.value_or(0) << " " << c.held_at.value_or(0) << " " << c.now;
  }
}

// A local rename is stamped so that a member whose clock reads what the
// renamer's does puts it after the name it replaces, wherever in the range
// that name's stamp lies: it never wraps to the bottom, and a held stamp
// too far ahead is passed over. Only at the very edge of the lead does the
// next stamp lie past it, to be believed a millisecond later.
TEST(RenameOrder, ANewRenameComesAfterTheHeldOne) {
  using enum RenameVerdict;
  EXPECT_EQ(next_rename_time(std::nullopt, 50), 50U);
  constexpr std::uint64_t kTop = UINT64_MAX;
  struct Case {
    std::uint64_t held_at;
    std::uint64_t now;
    std::uint64_t next;
    RenameVerdict verdict;  // of a member whose clock reads `now`
  };
  const Case cases[] = {
      {100, 500, 500, Apply},
      {100, 100, 101, Apply},
      {500, 100, 501, Apply},
      {kNow + kLead - 1, kNow, kNow + kLead, Apply},
      {kNow + kLead, kNow, kNow + kLead + 1, TooFarAhead},
      {kNow + kLead + 1, kNow, kNow, Apply},
      {kTop, kNow, kNow, Apply},
      {kTop, 5, 5, Apply},
      {kTop - 10, kTop - kLead, kTop - 9, Apply},
      {kTop - 1, kTop - kLead, kTop, Apply},
      // Only a clock within the lead of the top believes the top itself;
      // there the stamp saturates and the renamer id decides.
      {kTop, kTop - kLead, kTop, ComesBefore},
  };
  for (const Case& c : cases) {
    const RenameStamp held{c.held_at, "m"};
    const std::uint64_t next = next_rename_time(held, c.now);
    EXPECT_EQ(next, c.next) << c.held_at << " " << c.now;
    EXPECT_EQ(judge_rename(RenameStamp{next, "a"}, "A", held, "Z", c.now), c.verdict) << c.held_at << " " << c.now;
  }
  EXPECT_EQ(judge_rename(RenameStamp{kNow + kLead + 1, "a"}, "A", RenameStamp{kNow + kLead, "m"}, "Z", kNow + 1),
            Apply);
  EXPECT_EQ(judge_rename(RenameStamp{kTop, "n"}, "A", RenameStamp{kTop, "m"}, "Z", kTop - kLead), Apply);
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
