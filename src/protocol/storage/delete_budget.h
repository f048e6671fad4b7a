// The per-launch bound on record deletes made while restoring: a
// LaunchDeleteBudget shared by a group of restores run one after another,
// and each restore's DeleteShare of it. Value types; no locking (the
// restores of one initialisation run in sequence).
#pragma once

#include <cstdint>

namespace velkor::protocol {

struct DeleteShare;

struct LaunchDeleteBudget {
  static constexpr std::uint64_t kLaunchDeletes = 512;
  static constexpr std::uint64_t kRestoresPerBudget = 5;
  // Deletes each later restore can still count on when a share is taken.
  static constexpr std::uint64_t kKeptPerLaterRestore = 64;

  std::uint64_t remaining = kLaunchDeletes;
  std::uint64_t restores_left = kRestoresPerBudget;

  // The usual share: all that is left but 64 per restore still to come;
  // over-budget deletes are skipped.
  DeleteShare take_share();
  // A share of everything remaining, leaving the restore count alone.
  DeleteShare take_whole_remaining(bool stop_when_exhausted);
};

struct DeleteShare {
  std::uint64_t cap = 0;
  std::uint64_t used = 0;
  std::uint64_t deleted = 0;  // saturating
  LaunchDeleteBudget* budget = nullptr;
  bool exhausted = false;
  bool stop_when_exhausted = true;

  // Whether the wanted delete may be issued; charges it to the budget.
  // REQUIRES: budget is set.
  bool admit();
  bool spent() const { return used >= cap || budget->remaining == 0; }
};

// No share admits every delete.
bool admit_delete(DeleteShare* share);

}  // namespace velkor::protocol
