/*
 * Limits deletions across a launch by handing out shares that all draw on one remaining count. A
 * share keeps a pointer to its budget, so the budget must outlive it and stay in place.
 */
#include "protocol/storage/delete_budget.h"

#include "platform/base/arith.h"

namespace velkor::protocol {

DeleteShare LaunchDeleteBudget::take_share() {
  restores_left = restores_left == 0 ? 0 : restores_left - 1;
  // The current restore is already subtracted: with three left on entry, the reserve covers two
  // later ones.
  const std::uint64_t reserve = saturating_mul(kKeptPerLaterRestore, restores_left);
  return DeleteShare{.cap = saturating_sub(remaining, reserve), .budget = this, .stop_when_exhausted = true};
}

DeleteShare LaunchDeleteBudget::take_whole_remaining(bool stop_when_exhausted) {
  return DeleteShare{.cap = remaining, .budget = this, .stop_when_exhausted = stop_when_exhausted};
}

bool DeleteShare::admit() {
  if (budget->remaining > 0 && used < cap) {
    budget->remaining -= 1;
    used += 1;
  } else {
    // Without stop_when_exhausted the delete still goes ahead and is counted, but nothing is
    // charged to the budget.
    exhausted = true;
    if (stop_when_exhausted) return false;
  }
  deleted = saturating_add(deleted, std::uint64_t{1});
  return true;
}

bool admit_delete(DeleteShare* share) { return share == nullptr || share->admit(); }

}  // namespace velkor::protocol
