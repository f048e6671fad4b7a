// The admission of root-container names: at most 256 KiB of distinct root
// names per document, tracked by a three-state record. Not synchronised
// (the change store keeps the record under its own lock).
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_set>

#include "docengine/common/container_id.h"
#include "docengine/common/internal_string.h"

namespace velkor::docengine {

// The names admitted so far and their byte total.
struct RootNameTracking {
  static constexpr std::size_t kMaxTotalBytes = 262144;

  std::unordered_set<InternalString> names;
  std::size_t total_bytes = 0;
};

// Normal containers and mergeable children pass without being counted; a
// name already counted passes again. A new name that would take the total
// past kMaxTotalBytes is refused and changes nothing.
bool register_root_name_within_budget(RootNameTracking& tracking, const ContainerID& id);

// Unchecked until the document's import check decides; Tracking while the
// names are counted; Exceeded once tracking is given up (the set released).
class RootNameBudget {
 public:
  enum class State { Unchecked, Tracking, Exceeded };

  State state() const;
  // The record while Tracking, else null.
  RootNameTracking* tracking() { return tracking_ ? &*tracking_ : nullptr; }

  void start_tracking(RootNameTracking tracking);
  void mark_exceeded();
  void reset() { *this = RootNameBudget(); }

 private:
  std::optional<RootNameTracking> tracking_;
  bool exceeded_ = false;
};

}  // namespace velkor::docengine
