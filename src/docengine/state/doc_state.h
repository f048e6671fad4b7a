// The current value of one document: the state of every container at one
// version. Not thread-safe: the document holds it behind its state lock.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/oplog/op.h"
#include "docengine/state/configure.h"
#include "docengine/state/container_diff.h"
#include "docengine/state/container_store.h"
#include "docengine/state/doc_diff.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

class SharedArena;

// Containers nest at most this deep (the arena's depths are 16-bit); a
// longer chain of parents is a cycle made by peer data.
inline constexpr std::size_t kMaxNestingDepth = 0x10000;

class DocState {
 public:
  DocState(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer);

  // Applies a local edit, whose first atom is `id`, at once: registers the
  // containers it creates under its container, gives them states, then
  // changes the target's state.
  std::expected<void, SorvError> apply_local_op(IdFull id, const Op& op);
  // Counts `idx` among the containers the open transaction changed.
  void note_local_edit(ContainerIdx idx) {
    if (in_txn_ && last_changed_in_txn_ != idx) note_changed_in_txn(idx);
  }

  // Applies diffs computed from the op log (imports, checkout), parents
  // before children, and moves the state to `frontiers`; while recording,
  // the changes become one batch of `origin` and `trigger`. Inside a
  // transaction nothing changes and a TransactionError is returned; a
  // container the arena cannot place is skipped with a warning.
  std::expected<void, SorvError> apply_diff(std::vector<ContainerDiff> diffs, Frontiers frontiers,
                                            const InternalString& origin = {},
                                            TriggerKind trigger = TriggerKind::Import);

  // --- liveness and paths (container_paths.cpp) ---------------------------------
  // A plain root always exists; a normal id once its chain is known or the
  // store holds it; a mergeable child when held or attached.
  bool container_exists(const ContainerID& id);
  // Whether the chain of parents up to a plain root is intact.
  bool is_container_attached(const ContainerID& id);
  // Whether the chain from the container up to a root is broken; cached for
  // deleted chains without mergeable children.
  bool is_deleted(ContainerIdx idx);
  // Where `child` sits in `parent`, or none.
  std::optional<PathIndex> get_child_index(ContainerIdx parent, const ContainerID& child);
  bool container_has_parent_entry(ContainerIdx parent, const ContainerID& child) {
    return get_child_index(parent, child).has_value();
  }
  // From the root down to the container, or none when it is not reachable
  // (logged).
  std::optional<ContainerPath> get_path(ContainerIdx idx);
  std::size_t dead_containers_cached() const { return dead_containers_cache_.size(); }

  // --- values (deep_value.cpp) ----------------------------------------------------
  // Root name -> deep value of the plain roots.
  SorvValue get_deep_value();
  // The container's value with every nested container replaced by its own.
  SorvValue get_container_deep_value(ContainerIdx idx);
  // One plain root per name: a non-empty one before an empty one, then the
  // kind first in the type order (never the order roots were met).
  std::vector<ContainerIdx> root_containers_for_value();
  bool is_container_value_empty(ContainerIdx idx);
  // The container's plain value, or its type's default when it has no state.
  SorvValue container_plain_value(ContainerIdx idx);
  // A map's entry, or null when the map or the key is absent.
  const MapValue* map_entry(ContainerIdx map, const InternalString& key);

  // --- events (doc_state_events.cpp) ---------------------------------------------
  bool is_recording() const { return recording_; }
  // Switching on starts at the current version; switching off drops what
  // was recorded.
  void set_recording(bool recording);
  // Converts the pending batches first when `origin` or `trigger` differ.
  void pre_txn(const InternalString& origin, TriggerKind trigger);
  void record_diff(PendingDiffBatch batch);
  void convert_pending_diffs_to_events();
  // Converts and hands out the events, child containers now as handlers;
  // empty while not recording. Recorded events hold container values only,
  // so the state never holds a handler of its own document.
  std::vector<DocDiff> take_events();
  // How container values in events become handlers (set by the document).
  void set_value_resolver(ValueResolver resolver) { resolve_value_ = std::move(resolver); }

  // --- snapshots (doc_state_snapshot.cpp) ----------------------------------------
  // Not in a transaction, no shallow root, nothing stored, and every slot
  // held is empty by its kind.
  bool can_import_snapshot();
  // Checks every stored entry of a snapshot's state and shallow-root
  // sections and fills the empty store with the state at the shallow root
  // (nothing without one); answers that version, from which the history
  // builds the rest. The state section is only checked: a state that is not
  // built from the snapshot's own history could disagree with it. A
  // shallow-root section must name `oplog_shallow_root` (the empty version
  // counts as it) and be there whenever that root is not empty.
  std::expected<Frontiers, SorvError> load_snapshot_state(const std::optional<BytesSlice>& state_bytes,
                                                          const BytesSlice& shallow_root_bytes,
                                                          const Frontiers& oplog_shallow_root);
  // While recording: one Import batch building every container from empty.
  void record_snapshot_import(const Frontiers& frontiers, const InternalString& origin);
  // Back to the state of a new document (same arena, configuration, peer).
  void reset_after_failed_import();
  // After a failed import put the op log and arena back: forgets the
  // states of containers the arena no longer knows and of `stateless` (they
  // had none before), the caches the import may have filled, and the
  // batches recorded beyond the first `kept_batches`.
  void forget_failed_import(const std::vector<ContainerIdx>& stateless, std::size_t kept_batches);
  std::size_t pending_batch_count() const { return pending_batches_.size(); }

  // --- reachable containers (reachable_containers.cpp) ------------------------------
  // The plain and mergeable roots the store holds a state for.
  std::vector<ContainerIdx> stored_root_containers();
  // Everything reachable from `roots` through container values, checking
  // each container's stored and registered parent on the way.
  std::expected<std::unordered_set<ContainerIdx>, SorvError> reachable_containers(
      const std::vector<ContainerIdx>& roots);
  // Reachable from the stored roots at the state's version, each given a
  // state; cached per version and root list.
  std::expected<std::shared_ptr<const std::unordered_set<ContainerIdx>>, SorvError> alive_containers();

  // A slot holding the container's decoded state.
  bool container_state_loaded(ContainerIdx idx) const;

  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers frontiers) { frontiers_ = std::move(frontiers); }
  void set_single_frontier(ID head) { frontiers_.set_only(head); }
  PeerID peer() const { return peer_->load(std::memory_order_acquire); }

  bool is_in_txn() const { return in_txn_; }
  void set_in_txn(bool in_txn) { in_txn_ = in_txn; }
  // The containers local edits touched while a transaction was open.
  const std::unordered_set<ContainerIdx>& changed_idx_in_txn() const { return changed_idx_in_txn_; }

  ContainerStore& store() { return store_; }
  const std::shared_ptr<SharedArena>& arena() const { return arena_; }
  const Configure& config() const { return config_; }

 private:
  // note_local_edit past its check, out of line so that the check inlines.
  void note_changed_in_txn(ContainerIdx idx);
  std::expected<void, SorvError> register_created_children(const Op& op);
  std::expected<void, SorvError> check_container_parent(ContainerIdx idx, std::optional<ContainerIdx> expected,
                                                        const std::optional<std::optional<ContainerID>>& stored);
  // Containers the diffs set into maps: registered under their map, with a
  // state; those already holding content are reported whole while recording.
  void revive_children(const ContainerDiff& diff, const std::unordered_set<ContainerIdx>& in_batch,
                       std::vector<ContainerDiffEntry>& recorded);
  // Refuses, before any state changes, a list diff that does not fit its list.
  std::expected<void, SorvError> check_list_diffs(const std::vector<ContainerDiff>& diffs);
  std::optional<EventDiff> apply_one_diff(ContainerState& state, ContainerDiff& diff, bool convert);
  EventDiff state_to_diff(ContainerState& state);
  // Drops dead-cache entries of containers found alive (none are stored).
  void clear_alive_dead_containers() {}

  PeerCell peer_;
  Frontiers frontiers_;
  ContainerStore store_;
  std::shared_ptr<SharedArena> arena_;
  Configure config_;
  bool in_txn_ = false;
  std::unordered_set<ContainerIdx> changed_idx_in_txn_;
  // The container last added to the set: a run of edits to one container
  // skips the hash insert.
  std::optional<ContainerIdx> last_changed_in_txn_;
  std::unordered_map<ContainerIdx, bool> dead_containers_cache_;
  ValueResolver resolve_value_;
  bool recording_ = false;
  std::vector<PendingDiffBatch> pending_batches_;
  std::vector<DocDiff> events_;
  std::optional<Frontiers> start_version_;
  struct AliveCache {
    Frontiers frontiers;
    std::vector<ContainerIdx> roots;
    std::shared_ptr<const std::unordered_set<ContainerIdx>> alive;
  };
  std::optional<AliveCache> alive_cache_;
};

}  // namespace velkor::docengine
