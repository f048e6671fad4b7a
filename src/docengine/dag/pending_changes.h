// Remote changes that arrived before their dependencies, parked under the id
// of the op they wait for, and the undo log an import keeps of them.
// Values; not synchronised (the operation log's lock guards them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "docengine/oplog/change.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

struct PendingChange {
  std::uint32_t kind = 0;
  Change change;
};

// What an import did to the parked changes, so a failed import can undo it.
struct PendingUndoLog {
  struct RemovedEntry {
    ID key;
    std::vector<PendingChange> changes;
    std::size_t parkings_before = 0;  // parked_keys.size() when it was taken
  };
  std::vector<ID> parked_keys;
  std::vector<RemovedEntry> removed_entries;
};

class PendingChanges {
 public:
  using Entries = std::map<Counter, std::vector<PendingChange>>;

  // Appends `change` to the list waiting for `missing`.
  void park(ID missing, PendingChange change, PendingUndoLog* undo);
  // Takes out, in key order, every list of `peer` waiting for a counter <= n.
  std::vector<std::pair<Counter, std::vector<PendingChange>>> take_up_to(PeerID peer, Counter n,
                                                                         PendingUndoLog* undo);
  // Reverts what the log recorded, newest first.
  void undo(const PendingUndoLog& log);

  bool empty() const { return by_peer_.empty(); }
  // Number of parked changes.
  std::size_t size() const;
  // Per peer of the parked changes, the span from its first one to the end
  // of its last; absent when nothing is parked.
  std::optional<IdSpanVector> spans() const;
  const std::unordered_map<PeerID, Entries>& by_peer() const { return by_peer_; }
  // Whether a parked change holds a list or tree op (kept as changes come
  // and go, so an import need not walk what is parked).
  bool holds_list_or_tree_op() const { return list_or_tree_parked_ > 0; }

 private:
  void unpark_last(ID key);
  void tally(const PendingChange& change, bool added);

  std::unordered_map<PeerID, Entries> by_peer_;
  std::size_t list_or_tree_parked_ = 0;
};

bool has_list_or_tree_op(const Change& change);
// Widens the span of `peer` in `spans` to take in [start, end).
void widen_span(IdSpanVector& spans, PeerID peer, Counter start, Counter end);

struct ChangeReadiness {
  struct AlreadyApplied {};
  struct CanApplyDirectly {};
  struct MissingDep {
    ID id;
  };
  std::variant<AlreadyApplied, CanApplyDirectly, MissingDep> state;
};

ChangeReadiness change_readiness(const VersionVector& vv, const Change& change);

}  // namespace velkor::docengine
