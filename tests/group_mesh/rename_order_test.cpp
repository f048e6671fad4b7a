// The order of renames and the stamp a group's metadata keeps for the name
// it holds: which rename a member keeps whatever order they arrive in, what
// a stored stamp reads back as, and what a new local rename is stamped
// with.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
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

// Renames from senders whose clocks lie hours and days apart, one stamped
// just after a later one it replaced, and one stamped past the lead of its
// notice's time: every member keeps the same one whichever order they
// arrive in, the latest of those its notices let through. No member's own
// clock takes part.
TEST(RenameOrder, EveryArrivalOrderEndsInOneName) {
  struct Rename {
    RenameStamp stamp;
    std::string_view name;
    std::uint64_t sent_at;
  };
  constexpr std::uint64_t kHour = 3'600'000;
  const std::array<Rename, 4> renames = {
      Rename{{kNow, "vel1a"}, "one", kNow},
      Rename{{kNow + 72 * kHour, "vel1b"}, "two", kNow + 72 * kHour},
      Rename{{kNow + 72 * kHour + 1, "vel1c"}, "three", kNow - kHour},
      Rename{{kNow + kLead + 1, "vel1d"}, "past lead", kNow},
  };
  std::array<std::size_t, 4> order = {0, 1, 2, 3};
  int orders = 0;
  do {
    std::optional<RenameStamp> held;
    std::string held_name = "Team";
    for (std::size_t index : order) {
      const Rename& rename = renames[index];
      if (judge_rename(rename.stamp, rename.name, held, held_name, rename.sent_at) == RenameVerdict::Apply) {
        held = rename.stamp;
        held_name = rename.name;
      }
    }
    EXPECT_EQ(held_name, "three") << order[0] << order[1] << order[2] << order[3];
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
}

// Three notices sent at one time, the second stamped at, just under or
// just past the lead ahead of it and the third far past it: the refusal
// and the passing over share one bound, so every arrival order ends in one
// name (the second while its notice lets it through, else the first).
TEST(RenameOrder, NoticesSentAtOneTimeEndInOneNameAtTheEdgeOfTheLead) {
  struct Case {
    std::uint64_t second_at;
    std::string_view kept;
  };
  const Case cases[] = {{kNow + kLead - 1, "second"}, {kNow + kLead, "second"}, {kNow + kLead + 1, "first"}};
  for (const Case& c : cases) {
    const std::array<std::pair<RenameStamp, std::string_view>, 3> renames = {
        std::pair{RenameStamp{kNow, "vel1a"}, std::string_view("first")},
        std::pair{RenameStamp{c.second_at, "vel1a"}, std::string_view("second")},
        std::pair{RenameStamp{kNow + (std::uint64_t{1} << 63) + (std::uint64_t{1} << 61), "vel1a"},
                  std::string_view("third")},
    };
    std::array<std::size_t, 3> order = {0, 1, 2};
    do {
      std::optional<RenameStamp> held;
      std::string held_name = "Team";
      for (std::size_t index : order) {
        const auto& [stamp, name] = renames[index];
        if (judge_rename(stamp, name, held, held_name, kNow) == RenameVerdict::Apply) {
          held = stamp;
          held_name = name;
        }
      }
      EXPECT_EQ(held_name, c.kept) << c.second_at - kNow << ": " << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(RenameOrder, WhatAMemberDoesWithAPeersRename) {
  using enum RenameVerdict;
  constexpr std::uint64_t kTop = UINT64_MAX;
  struct Case {
    std::optional<std::uint64_t> stamp_at;  // none: a peer that does not stamp
    std::optional<std::uint64_t> held_at;   // none: an unstamped name
    std::uint64_t sent_at;                  // the notice's time stamp
    RenameVerdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, kNow, kNow, Apply},
      {std::nullopt, kTop, kNow, Apply},
      {kNow, std::nullopt, kNow, Apply},
      {kNow - 1, kNow, kNow, ComesBefore},
      {kNow + 1, kNow, kNow, Apply},
      // A stamp up to the lead ahead of its notice's time is taken; one
      // past it, or the top of the range, is refused, with or without a
      // held name.
      {kNow + kLead, kNow, kNow, Apply},
      {kNow + kLead + 1, kNow, kNow, TooFarAhead},
      {kNow + kLead + 1, std::nullopt, kNow, TooFarAhead},
      {kTop, std::nullopt, kNow, TooFarAhead},
      {kTop, kTop, kNow, TooFarAhead},
      // A notice sent late enough takes any stamp; the order still decides.
      {kTop, kTop - 1, kTop - kLead, Apply},
      {kTop - 1, kTop, kTop - kLead, ComesBefore},
      {kNow - 1, kNow, 0, ComesBefore},
      // A held stamp more than the lead ahead of the new rename's pins
      // nothing; one the lead ahead is a stamp a notice may carry.
      {kNow, kTop, kNow, Apply},
      {0, kLead + 1, 0, Apply},
      {0, kLead, 0, ComesBefore},
      {0, kLead - 1, 0, ComesBefore},
      {kNow, kNow + kLead + 1, kNow, Apply},
      {kNow, kNow + kLead, kNow, ComesBefore},
      {kNow, kNow + kLead - 1, kNow, ComesBefore},
  };
  for (const Case& c : cases) {
    std::optional<RenameStamp> stamp;
    if (c.stamp_at) stamp = RenameStamp{*c.stamp_at, "p"};
    std::optional<RenameStamp> held;
    if (c.held_at) held = RenameStamp{*c.held_at, "m"};
    EXPECT_EQ(judge_rename(stamp, "N", held, "X", c.sent_at), c.verdict)
        << c.stamp_at.value_or(0) << " " << c.held_at.value_or(0) << " " << c.sent_at;
  }
}

// A local rename is stamped so that every member, handed its notice sent
// at the renamer's time, puts it after the name it replaces, wherever in
// the range that name's stamp lies: it never wraps to the bottom, and a
// held stamp the lead or more ahead is passed over by the renamer and the
// members alike.
TEST(RenameOrder, ANewRenameComesAfterTheHeldOne) {
  EXPECT_EQ(next_rename_time(std::nullopt, 50), 50U);
  constexpr std::uint64_t kTop = UINT64_MAX;
  struct Case {
    std::uint64_t held_at;
    std::uint64_t now;
    std::uint64_t next;
  };
  const Case cases[] = {
      {100, 500, 500},
      {100, 100, 101},
      {500, 100, 501},
      {kNow + kLead - 1, kNow, kNow + kLead},
      {kNow + kLead, kNow, kNow - 1},
      {kNow + kLead + 1, kNow, kNow},
      {kTop, kNow, kNow},
      {kTop, 5, 5},
      {kTop - 10, kTop - kLead, kTop - 9},
      {kTop - 1, kTop - kLead, kTop},
      {kTop, kTop - kLead, kTop - kLead - 1},
      {kTop, kTop - kLead - 1, kTop - kLead - 1},
  };
  for (const Case& c : cases) {
    const RenameStamp held{c.held_at, "m"};
    const std::uint64_t next = next_rename_time(held, c.now);
    EXPECT_EQ(next, c.next) << c.held_at << " " << c.now;
    EXPECT_EQ(judge_rename(RenameStamp{next, "a"}, "A", held, "Z", c.now), RenameVerdict::Apply)
        << c.held_at << " " << c.now;
  }
  // Past the signed millisecond range the stamp saturates at the top, and
  // the renamer id decides.
  EXPECT_EQ(next_rename_time(RenameStamp{kTop, "m"}, kTop - 1), kTop);
  EXPECT_EQ(judge_rename(RenameStamp{kTop, "n"}, "A", RenameStamp{kTop, "m"}, "Z", kTop - 1), RenameVerdict::Apply);
  EXPECT_EQ(judge_rename(RenameStamp{kTop, "l"}, "A", RenameStamp{kTop, "m"}, "Z", kTop - 1),
            RenameVerdict::ComesBefore);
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
