// Whether the stored history already wrote to one of a set of root
// containers: the root-name index, built once from every stored change and
// then kept by each insert, answering "yes" once past its byte budget.
#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"

namespace velkor::docengine {

bool ChangeStore::mentions_any_root_name(const std::unordered_set<InternalString>& names) const {
  if (names.empty()) return false;
  if (root_name_state() == RootNameBudget::State::Unchecked) {
    // Built outside the index lock: the visit takes the store's own locks.
    RootNameTracking tracking;
    bool over_budget = false;
    visit_all_changes([&](const Change& change) {
      if (over_budget) return;
      for (const Op& op : change.ops) {
        const std::optional<ContainerID> id = arena_->idx_to_id(op.container);
        if (!id || !register_root_name_within_budget(tracking, *id)) {
          over_budget = true;
          return;
        }
      }
    });
    auto budget = root_name_budget_->lock();
    if (budget->state() == RootNameBudget::State::Unchecked) {
      if (over_budget) {
        budget->mark_exceeded();
      } else {
        budget->start_tracking(std::move(tracking));
      }
    }
  }
  auto budget = root_name_budget_->lock();
  RootNameTracking* tracking = budget->tracking();
  if (tracking == nullptr) return true;
  for (const InternalString& name : names) {
    if (tracking->names.contains(name)) return true;
  }
  return false;
}

}  // namespace velkor::docengine
