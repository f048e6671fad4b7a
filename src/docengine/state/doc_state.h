// The current value of one document: the state of every container at one
// version. Not thread-safe: the document holds it behind its state lock.
#pragma once

#include <expected>
#include <memory>
#include <unordered_set>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/oplog/op.h"
#include "docengine/state/configure.h"
#include "docengine/state/container_diff.h"
#include "docengine/state/container_store.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

class SharedArena;

class DocState {
 public:
  DocState(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer);

  // Applies a local edit, whose first atom is `id`, at once: registers the
  // containers it creates under its container, gives them states, then
  // changes the target's state.
  std::expected<void, SorvError> apply_local_op(IdFull id, const Op& op);

  // Applies diffs computed from the op log (imports, checkout), parents
  // before children, and moves the state to `frontiers`. Inside a
  // transaction nothing changes and a TransactionError is returned; a
  // container the arena cannot place is skipped with a warning.
  std::expected<void, SorvError> apply_diff(std::vector<ContainerDiff> diffs, Frontiers frontiers);
  // Whether the state holds the container (a plain root always exists).
  bool container_exists(const ContainerID& id) const;
  // Every container is a root until child containers get states, so none
  // is deleted yet.
  bool is_deleted(ContainerIdx) const { return false; }
  // A slot holding the container's decoded state.
  bool container_state_loaded(ContainerIdx idx) const;

  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers frontiers) { frontiers_ = std::move(frontiers); }
  PeerID peer() const { return peer_->load(std::memory_order_acquire); }

  bool is_in_txn() const { return in_txn_; }
  void set_in_txn(bool in_txn) { in_txn_ = in_txn; }
  // The containers local edits touched while a transaction was open.
  const std::unordered_set<ContainerIdx>& changed_idx_in_txn() const { return changed_idx_in_txn_; }

  ContainerStore& store() { return store_; }
  const std::shared_ptr<SharedArena>& arena() const { return arena_; }
  const Configure& config() const { return config_; }

 private:
  std::expected<void, SorvError> register_created_children(const Op& op);

  PeerCell peer_;
  Frontiers frontiers_;
  ContainerStore store_;
  std::shared_ptr<SharedArena> arena_;
  Configure config_;
  bool in_txn_ = false;
  std::unordered_set<ContainerIdx> changed_idx_in_txn_;
};

}  // namespace velkor::docengine
