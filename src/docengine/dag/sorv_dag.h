// The causal DAG of a document's operation log: which run of ops holds an
// id, its Lamport time and dependencies, the latest version, and the start
// of a shallow history. Nodes load lazily from the change store, one block
// at a time. Every call runs under the operation log's lock; the lazily
// loaded state sits behind one inner lock so lookups work through a const
// reference. Lock order: the inner lock, then the change store's.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "docengine/change_store/change_store.h"
#include "docengine/change_store/persistent_version_vector.h"
#include "docengine/common/engine_lock.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/dag/node_slice.h"
#include "docengine/dag/sorv_dag_checkpoint.h"
#include "docengine/dag/sorv_dag_node.h"
#include "docengine/version/frontiers.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class CausalIter;

inline constexpr std::string_view kSorvDagLogTarget = "sorv_internal::oplog::sorv_dag";

class SorvDag {
 public:
  explicit SorvDag(ChangeStore store);
  SorvDag(SorvDag&&) = default;
  SorvDag& operator=(SorvDag&&) = default;

  // --- state ----------------------------------------------------------------
  const Frontiers& frontiers() const { return frontiers_; }
  const VersionVector& vv() const { return vv_; }
  const Frontiers& shallow_root_frontiers() const { return shallow_root_frontiers_; }
  const Frontiers& shallow_root_deps() const { return shallow_root_deps_; }
  const PersistentVersionVector& shallow_root_vv() const { return shallow_root_vv_; }
  VersionVector unparsed_vv() const;
  std::set<ID> pending_dep_points() const;
  // The loaded nodes by first id (inspection).
  std::map<ID, DagNode> loaded_nodes() const;
  DagNode pending_txn_node() const { return pending_txn_node_; }
  const ChangeStore& change_store() const { return store_; }
  // Ops after the shallow root: wrapping 32-bit sums, signed difference.
  std::int64_t op_count() const;

  // --- nodes and lazy loading ------------------------------------------------
  // The node holding `id` (loading it), else the pending transaction node
  // when it holds it, else null. Never a node that does not hold `id`.
  DagNode get_node(ID id) const;
  void load_up_to(ID id) const;
  // Inserts the still unparsed nodes of one block of `peer`, oldest first.
  void load_nodes(std::vector<DagNodeHandle> nodes, PeerID peer) const;

  // --- new ops ----------------------------------------------------------------
  // The DAG step of a local op [start_id, +len) with `deps` (the previous op
  // of the transaction, or its start frontiers) at `lamport`.
  void apply_local_op(ID start_id, std::uint64_t len, const Frontiers& deps, Lamport lamport);
  // The same step for a local op of `len` atoms that continues the pending
  // transaction node's last op: the node grows, no dependencies needed.
  // REQUIRES: a pending node (else InternalFault).
  void extend_pending_txn_node(std::uint64_t len);
  // The DAG step of recording a change (local: the pending node is taken).
  void handle_new_change(const Change& change, bool from_local, const BlockPreimages* import_record);

  // --- snapshots ----------------------------------------------------------
  // Sets the versions of a store filled by `import_all`. REQUIRES: empty DAG.
  void set_version(const ImportedVersions& imported);

  // --- import checkpoint ------------------------------------------------
  void begin_checkpoint();
  void end_checkpoint();
  void rollback_to_checkpoint();
  bool checkpoint_recording() const { return checkpoint_recording_; }
  std::optional<SorvDagCheckpoint> import_checkpoint() const;

  // --- conversions --------------------------------------------------------
  std::optional<Lamport> lamport_of(ID id) const;
  // The version just before the node's first op; fills the node's cache.
  PersistentVersionVector node_vv(const DagNode& node) const;
  std::optional<PersistentVersionVector> vv_of_id(ID id) const;
  std::optional<VersionVector> frontiers_to_vv(const Frontiers& frontiers) const;
  Frontiers vv_to_frontiers(const VersionVector& vv) const;
  bool is_before_shallow_root(const Frontiers& frontiers) const;
  bool deps_before_shallow_root(const Frontiers& deps) const;
  // 1 + the largest dependency Lamport (0 without deps); none when a
  // dependency has no Lamport.
  std::optional<Lamport> lamport_after_deps(const Frontiers& deps) const;
  // F itself, or the shallow-root frontiers when F lies before them.
  Frontiers clamp_to_shallow_root(Frontiers frontiers) const;

  // --- walks over versions ------------------------------------------------------
  std::pair<Frontiers, DiffMode> find_common_ancestor(const Frontiers& a, const Frontiers& b) const;
  Frontiers find_dominating_ancestor(const Frontiers& a, const Frontiers& b) const;
  bool includes_all(const Frontiers& from, const std::vector<ID>& targets) const;
  std::optional<std::vector<NodeSlice>> frontiers_to_slices(const Frontiers& frontiers) const;
  std::optional<std::vector<NodeSlice>> slice_parents(const NodeSlice& slice) const;
  bool touches_missing_history(ID id) const;
  // The node runs between the common ancestor of the two versions and their
  // union, in a causal order. The iterator borrows this DAG.
  CausalIter iter_causal(const VersionVector& from_vv, const Frontiers& from_frontiers, const VersionVector& to_vv,
                         const Frontiers& to_frontiers) const;

 private:
  struct Lazy {
    std::map<ID, DagNodeHandle> nodes;
    VersionVector unparsed_vv;
    std::set<ID> pending_dep_points;
    std::optional<SorvDagCheckpoint> import_checkpoint;
  };
  using LazyLock = EngineMutex<Lazy>;

  void cut_at_dep(Lazy& lazy, ID id) const;
  void record_replaced_node(Lazy& lazy, ID id, const DagNodeHandle& previous) const;
  void log_dep_point(Lazy& lazy, DepPointLogEntry::Kind kind, ID id) const;
  void store_node(Lazy& lazy, DagNodeHandle node) const;
  bool trimmed(ID id) const;
  std::optional<NodeSlice> slice_ending_at(ID id) const;
  bool confirm_covers_all(const Frontiers& a, const Frontiers& b) const;
  Frontiers reduce_common(const Frontiers& r) const;

  ChangeStore store_;
  Frontiers frontiers_;
  Frontiers shallow_root_frontiers_;
  Frontiers shallow_root_deps_;
  VersionVector vv_;
  PersistentVersionVector shallow_root_vv_;
  std::unique_ptr<LazyLock> lazy_;
  DagNodeHandle pending_txn_node_;
  // vv_'s entry for the pending node's peer once a keystroke grew the node,
  // so that later keystrokes raise it without a lookup. Null again whenever
  // the pending node or vv_ is replaced.
  Counter* pending_vv_end_ = nullptr;
  bool checkpoint_recording_ = false;
};

// `shrink_frontiers`: the fewest of `last_ids` whose causal past holds them
// all, or the first id without a Lamport.
std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& last_ids, const SorvDag& dag);

}  // namespace velkor::docengine
