// The operation log of a document: the causal DAG, the change store, the
// parked remote changes, the shared arena, the op count and, while an import
// runs, its undo record. Every call runs under the document's oplog lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"
#include "docengine/common/bytes_slice.h"
#include "docengine/common/sorv_error.h"
#include "docengine/dag/pending_changes.h"
#include "docengine/dag/sorv_dag.h"
#include "docengine/oplog/change_op_iter.h"

namespace velkor::docengine {

// What an import undoes when it fails: the change blocks it modified, the
// parked changes it moved and the arena's length when it began.
struct ImportRecord {
  BlockPreimages preimages;  // holds the version vector at the start of the import
  PendingUndoLog pending_undo;
  ArenaCheckpoint arena;
};

struct ImportChangesOutcome {
  IdSpanVector imported;
  std::optional<IdSpanVector> pending;
  bool depends_on_trimmed = false;
};

// Told of every change the log records (before the store takes it) and of
// every import rolled back; runs under the log's lock.
class ChangeHook {
 public:
  virtual ~ChangeHook() = default;
  virtual void on_new_change(const Change& change) = 0;
  virtual void on_import_rolled_back() = 0;
};

// What a decoded batch holds, read before it is merged.
struct ImportBatchClass {
  bool has_applicable = false;        // a new change whose history is all here
  bool depends_on_trimmed = false;    // a new change resting on trimmed history
  bool needs_rollback_guard = false;  // list or tree ops take part in what applies
};

class OpLog {
 public:
  // The merge interval is the document's setting (seconds between local
  // commits that still merge into one stored change).
  explicit OpLog(std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>(),
                 MergeIntervalCell merge_interval = std::make_shared<std::atomic<std::int64_t>>(1000));
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  SorvDag& dag() { return dag_; }
  const SorvDag& dag() const { return dag_; }
  const ChangeStore& change_store() const { return change_store_; }
  ChangeStore& change_store() { return change_store_; }
  const PendingChanges& pending_changes() const { return pending_changes_; }
  const std::shared_ptr<SharedArena>& arena() const { return arena_; }
  std::int64_t op_count() const { return op_count_->load(std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<std::int64_t>>& op_count_cell() const { return op_count_; }
  const std::optional<ImportRecord>& import_record() const { return import_record_; }
  // A local change between its pre-commit notification and its insertion.
  std::optional<Change>& uncommitted_change() { return uncommitted_change_; }

  void set_change_hook(std::shared_ptr<ChangeHook> hook) { change_hook_ = std::move(hook); }
  const std::shared_ptr<ChangeHook>& change_hook() const { return change_hook_; }

  // Records a change made locally (its ops already applied to the DAG) or
  // received (starting at its peer's end, its deps in the DAG).
  void insert_new_change(Change change, bool from_local);

  // Applies the changes whose history is known, parks the others, sets
  // aside those resting on trimmed history. REQUIRES: sorted by Lamport.
  // A change not resting on its own peer's previous op is refused with a
  // DecodeError (the caller rolls the import back).
  std::expected<ImportChangesOutcome, SorvError> import_changes_with_pending(std::vector<Change> changes);

  // One pass over the batch (and the parked changes) before it is merged.
  ImportBatchClass classify_import_batch(const std::vector<Change>& changes) const;

  // Loads a fast snapshot's oplog bytes into this empty log. Bytes that do
  // not form a consistent history, or hold a change the updates path would
  // refuse or give another Lamport time, are refused; the caller then resets
  // the log (reset_after_failed_import).
  std::expected<void, SorvError> set_version_from_snapshot(BytesSlice bytes);

  // After a snapshot import failed: the arena back at `checkpoint`, and this
  // log empty again (the same arena, merge interval, count cell and hook)
  // but for the changes it had parked before the import.
  void reset_after_failed_import(const ArenaCheckpoint& checkpoint);
  // Takes out every parked change, in no particular order; an import's undo
  // record puts them back.
  std::vector<Change> take_parked_changes();

  // The import's checkpoint: begin, then end on success or roll back.
  void begin_import();
  void end_import();
  // Restores the DAG, the parked changes, the arena and the op count. The
  // change store's blocks are restored by the document from the record's
  // pre-images (handed back here).
  std::optional<BlockPreimages> rollback_import();

  // Every op of `container` from the empty version up to `vv`, in causal
  // order, each with the version just before it.
  void visit_container_ops_up_to(ContainerIdx container, const VersionVector& vv,
                                 const std::function<void(const VersionVector&, const OperationVisit&)>& visitor) const;
  // The same for the ops `vv` has beyond `from`. REQUIRES: from <= vv.
  void visit_container_ops_between(ContainerIdx container, const VersionVector& from, const VersionVector& vv,
                                   const std::function<void(const VersionVector&, const OperationVisit&)>& visitor) const;

 private:
  void refresh_op_count() { op_count_->store(dag_.op_count(), std::memory_order_relaxed); }

  std::shared_ptr<SharedArena> arena_;
  ChangeStore change_store_;
  SorvDag dag_;
  PendingChanges pending_changes_;
  std::shared_ptr<std::atomic<std::int64_t>> op_count_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<ImportRecord> import_record_;
  std::optional<Change> uncommitted_change_;
  std::shared_ptr<ChangeHook> change_hook_;
};

// The start of a shallow export whose target is `target`.
Frontiers calc_shallow_start_frontiers(const OpLog& oplog, const Frontiers& target);
// `frontiers` with each id at a style start moved to its matching end (the
// next op): a state between the two holds a mark with no end, which no
// stored text state can carry.
Frontiers with_style_ends(const OpLog& oplog, const Frontiers& frontiers);
// The start of a shallow or state-only export up to `end_vv`: that of
// `target`, moved back until every exported op was made knowing it. An op
// made beside the root counts positions among characters and elements the
// root's own deletions already removed, which a shallow document cannot know.
Frontiers shallow_export_start(const OpLog& oplog, const Frontiers& target, const VersionVector& end_vv);

}  // namespace velkor::docengine
