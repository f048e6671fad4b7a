// The admission test for root-container names: at most 256 KiB of distinct
// root names per document. Not synchronised (the change store owns it).
#pragma once

#include <cstddef>
#include <unordered_set>

#include "docengine/common/container_id.h"
#include "docengine/common/internal_string.h"

namespace velkor::docengine {

struct RootNameBudget {
  static constexpr std::size_t kMaxTotalBytes = 262144;

  std::unordered_set<InternalString> names;
  std::size_t total_bytes = 0;
};

// Normal containers and mergeable children pass without being counted; a
// name already counted passes again. A new name that would take the total
// past kMaxTotalBytes is refused and changes nothing.
bool register_root_name_within_budget(RootNameBudget& budget, const ContainerID& id);

}  // namespace velkor::docengine
