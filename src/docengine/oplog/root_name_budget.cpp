#include "docengine/oplog/root_name_budget.h"

namespace velkor::docengine {

bool register_root_name_within_budget(RootNameBudget& budget, const ContainerID& id) {
  if (!id.is_root() || id.mergeable_parent().has_value()) return true;
  if (budget.names.contains(id.name())) return true;
  const std::size_t len = id.name().size();
  if (len > RootNameBudget::kMaxTotalBytes - budget.total_bytes) return false;
  budget.names.insert(id.name());
  budget.total_bytes += len;
  return true;
}

}  // namespace velkor::docengine
