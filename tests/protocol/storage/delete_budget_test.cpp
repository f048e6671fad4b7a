/*
 * Checks how a launch-wide limit on deletes is split into shares. Each restore takes a share that
 * leaves 64 deletes for every restore still to come, and asks the share before a delete. A request
 * past the cap marks the share exhausted. Taking the whole remainder does not use up a restore.
 */
#include "protocol/storage/delete_budget.h"

#include <gtest/gtest.h>

namespace velkor::protocol {
namespace {

std::uint64_t spend_all(DeleteShare& share, std::uint64_t wanted) {
  std::uint64_t admitted = 0;
  for (std::uint64_t i = 0; i < wanted; ++i) admitted += share.admit() ? 1 : 0;
  return admitted;
}

TEST(LaunchDeleteBudget, UsualSharesKeep64PerLaterRestore) {
  LaunchDeleteBudget budget;
  DeleteShare sessions = budget.take_share();
  // The budget starts at 512 with 5 restores, so the first share is 512 - 4 * 64 = 256 and the
  // next 256 - 3 * 64 = 64.
  EXPECT_EQ(sessions.cap, 256U);
  EXPECT_EQ(spend_all(sessions, 300), 256U);
  EXPECT_TRUE(sessions.exhausted);
  EXPECT_EQ(sessions.deleted, 256U);
  EXPECT_EQ(budget.remaining, 256U);

  DeleteShare key_packages = budget.take_share();
  EXPECT_EQ(key_packages.cap, 64U);
  EXPECT_EQ(spend_all(key_packages, 64), 64U);
  // Using the cap up exactly makes the share spent but not exhausted; that takes one more request.
  EXPECT_FALSE(key_packages.exhausted);
  EXPECT_TRUE(key_packages.spent());
  EXPECT_FALSE(key_packages.admit());
  EXPECT_TRUE(key_packages.exhausted);
  EXPECT_EQ(budget.remaining, 192U);
  EXPECT_EQ(budget.restores_left, 3U);
}

TEST(LaunchDeleteBudget, ShareOfASpentBudgetDeletesNothing) {
  LaunchDeleteBudget budget{.remaining = 0, .restores_left = 1};
  DeleteShare share = budget.take_share();
  EXPECT_EQ(share.cap, 0U);
  EXPECT_FALSE(share.admit());
  EXPECT_EQ(share.deleted, 0U);
  EXPECT_EQ(budget.restores_left, 0U);
  DeleteShare last = budget.take_share();  // no restore count below zero
  EXPECT_EQ(budget.restores_left, 0U);
  EXPECT_EQ(last.cap, 0U);
}

TEST(LaunchDeleteBudget, WholeRemainingShareLeavesTheRestoreCount) {
  LaunchDeleteBudget budget{.remaining = 2, .restores_left = 5};
  DeleteShare strict = budget.take_whole_remaining(true);
  EXPECT_EQ(strict.cap, 2U);
  EXPECT_EQ(budget.restores_left, 5U);
  EXPECT_EQ(spend_all(strict, 3), 2U);

  // Not strict: deletes go ahead past the cap, uncounted against the budget.
  LaunchDeleteBudget other{.remaining = 1, .restores_left = 5};
  DeleteShare loose = other.take_whole_remaining(false);
  // Past the cap, used stays at 1 while deleted counts all four.
  EXPECT_EQ(spend_all(loose, 4), 4U);
  EXPECT_EQ(loose.used, 1U);
  EXPECT_EQ(loose.deleted, 4U);
  EXPECT_TRUE(loose.exhausted);
  EXPECT_EQ(other.remaining, 0U);
}

TEST(LaunchDeleteBudget, NoShareAdmitsEveryDelete) { EXPECT_TRUE(admit_delete(nullptr)); }

}  // namespace
}  // namespace velkor::protocol
