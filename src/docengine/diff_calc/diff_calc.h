// Computes, from the op log alone, what takes each container from its value
// at one version to its value at another: the changes between the two are
// fed in causal order to one calculator per container, and the diffs read
// out parents first. Not thread-safe: runs under the op log's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/diff_calc/container_diff_calculator.h"
#include "docengine/state/container_diff.h"
#include "docengine/version/frontiers.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;
class SharedArena;

// `Once`: serves one calculation. `Persistent`: lives with the document and
// runs its calculators in Checkout mode so their trackers serve any move.
enum class RetainMode : std::uint8_t { Once, Persistent };

struct DiffCalcResult {
  std::vector<ContainerDiff> diffs;  // in the order they were computed
  DiffMode mode = DiffMode::Linear;  // the calculation's, not the calculators'
};

// The containers whose ops differ between the two versions: those touched
// by ops one version holds and the other lacks, in index order.
std::vector<ContainerIdx> affected_containers(const OpLog& oplog, const VersionVector& from, const VersionVector& to);

class DiffCalculator {
 public:
  explicit DiffCalculator(RetainMode retain_mode) : retain_mode_(retain_mode) {}

  // One record per container whose value differs (or that another diff
  // brings in). REQUIRES: both versions are in the op log. Peer data that
  // breaks an invariant throws InternalFault.
  DiffCalcResult calc_diff(const OpLog& oplog, const VersionVector& before_vv, const Frontiers& before_frontiers,
                           const VersionVector& after_vv, const Frontiers& after_frontiers);

  // Moves the text calculators of `other` that hold a tracker into this
  // one, so that trackers outlive the calculations that fed them.
  void take_text_trackers(DiffCalculator& other);
  // The next calculation, unless it is linear, first takes the trackers
  // `shelf` keeps (hand them back with `shelf.take_text_trackers`).
  void borrow_trackers_from(DiffCalculator& shelf) { shelf_ = &shelf; }

 private:
  struct Entry {
    std::optional<std::uint16_t> depth;  // in the container tree; 1 for roots
    ContainerDiffCalculator calculator;
  };

  Entry& get_or_create(ContainerIdx idx, SharedArena& arena);

  RetainMode retain_mode_;
  bool used_ = false;
  DiffCalculator* shelf_ = nullptr;
  std::map<ContainerIdx, Entry> calculators_;
};

}  // namespace velkor::docengine
