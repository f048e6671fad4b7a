// The change store: every change of a document's operation log, in blocks
// of one peer's consecutive changes; recent blocks parsed in memory, the rest
// encoded in a sorted key-value store and parsed on first use.
// Every field is a shared handle, so copies of a store share all state. Each
// call takes the store's locks inside the caller's document lock; where
// several meet the order is inner, external_kv, external_vv.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <unordered_set>
#include <vector>

#include "docengine/change_store/change_block.h"
#include "docengine/change_store/persistent_version_vector.h"
#include "docengine/common/bytes_slice.h"
#include "docengine/common/engine_lock.h"
#include "docengine/kv_store/kv_store.h"
#include "docengine/oplog/root_name_budget.h"
#include "docengine/version/frontiers.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class SharedArena;

using MergeIntervalCell = std::shared_ptr<std::atomic<std::int64_t>>;

// The blocks an import modified, as they were before, so the import can be
// undone: kept for blocks that start below `vv`, once, before the first change.
struct BlockPreimages {
  VersionVector vv;
  std::map<ID, std::shared_ptr<const ChangeBlock>> blocks;
};

struct ChangeStoreInner {
  std::map<ID, std::shared_ptr<ChangeBlock>> mem_blocks;  // by first id
  PersistentVersionVector start_vv;  // empty for a complete history
  Frontiers start_frontiers;
};

// One end of an id range.
struct IdBound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  ID id;

  static IdBound included(ID id) { return {Kind::Included, id}; }
  static IdBound excluded(ID id) { return {Kind::Excluded, id}; }
  static IdBound unbounded() { return {}; }
};

// The versions recorded in imported oplog bytes.
struct ImportedVersions {
  VersionVector vv;
  Frontiers frontiers;
  std::optional<std::pair<VersionVector, Frontiers>> start_version;  // a store starting after a shallow root
};

// One op of a stored change; keeps its block alive.
struct StoredOperationRef {
  std::shared_ptr<const ChangeBlock> block;
  std::size_t change_index = 0;
  std::size_t op_index = 0;

  const Op& op() const { return BlockChangeRef{block, change_index}.change().ops.at(op_index); }
};

class ChangeStore {
 public:
  // An empty store over the document's arena, keeping the caller's
  // merge-interval cell.
  ChangeStore(std::shared_ptr<SharedArena> arena, MergeIntervalCell merge_interval);

  // --- insertion --------------------------------------------------------
  // REQUIRES: the change is new and starts where its peer's stored changes
  // end, and the peer's last block is in memory (load_block_before).
  void insert_change(Change change, bool split_when_exceeds, bool from_local, BlockPreimages* preimages = nullptr);
  // Inserts `part` as a change of its own when it has atoms (adding them to
  // `flushed_atoms`, resetting `running_estimate` to 4) and answers the empty
  // change that continues it; a part without atoms comes back unchanged.
  Change split_change_part(Change part, std::uint64_t& flushed_atoms, std::size_t& running_estimate,
                           BlockPreimages* preimages);

  // Undoes a failed import: drops the blocks that start at or after the
  // recorded version and puts the recorded blocks back.
  void restore_preimages(BlockPreimages preimages);

  // --- lookups (decode problems are logged and answer "not found") ------
  std::optional<BlockChangeRef> get_change(ID id) const;
  // Brings the stored block of id.peer with the greatest first id <= id into memory.
  void load_block_before(ID id) const;
  // Loads, then answers the block of probe.peer with the greatest first id
  // <= probe (null when there is none); the block may not hold the probe.
  std::shared_ptr<const ChangeBlock> block_at_or_before(ID probe) const;
  void load_blocks_in_range(IdBound start, IdBound end) const;
  // The peer's change with the greatest starting Lamport <= lamport.
  std::optional<BlockChangeRef> get_change_by_lamport_lte(PeerID peer, Lamport lamport) const;
  std::optional<ID> idlp_to_id(IdLp id) const;
  // The Lamport of the first atom of the last op of the change holding id;
  // 4294967295 when no change holds it.
  Lamport last_op_lamport(ID id) const;
  Lamport frontiers_max_last_op_lamport(const Frontiers& frontiers) const;
  Lamport frontiers_min_change_lamport(const Frontiers& frontiers) const;
  // The changes overlapping the span, in order. A reversed span is an InternalFault.
  std::vector<BlockChangeRef> get_blocks_in_range(IdSpan span) const;
  // Holds the store's lock while the visitor runs: it must not use this store.
  void visit_all_changes(const std::function<void(const Change&)>& visitor) const;
  std::optional<StoredOperationRef> get_operation_by_id(ID id) const;
  // The latest change timestamp among the frontiers (at least 0); a missing
  // change is an InternalFault here and skipped by the "known" form.
  std::int64_t latest_timestamp_of(const Frontiers& frontiers) const;
  std::int64_t latest_known_timestamp_of(const Frontiers& frontiers) const;
  // Counts every change, loading stored blocks; blocks that do not decode
  // are an error (the bytes may come from a peer).
  std::expected<std::size_t, SorvError> change_num() const;

  // --- byte form ----------------------------------------------------------
  // Loads oplog bytes into this empty store and answers their versions.
  std::expected<ImportedVersions, SorvError> import_all(BytesSlice bytes);
  // Writes every unflushed block and the "vv"/"fr" entries to external_kv.
  void flush_all(const VersionVector& vv, const Frontiers& frontiers);
  // Oplog bytes holding only the changes between the two versions.
  BytesSlice export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                         const VersionVector& latest_vv, const Frontiers& latest_frontiers) const;
  // Encodes every block in memory, in key order; the blocks then hold only
  // their bytes.
  std::vector<std::shared_ptr<const ChangeBlockBytes>> encode_mem_blocks();
  // Copies the window [lo, hi) of each span's peer into `dest`, cutting
  // changes that straddle its ends.
  void copy_changes_in_window(ChangeStore& dest, const std::vector<IdSpan>& spans,
                              const std::function<std::pair<Counter, Counter>(PeerID)>& window) const;

  // --- state ----------------------------------------------------------------
  const std::shared_ptr<SharedArena>& arena() const { return arena_; }
  const KvStoreHandle& external_kv() const { return external_kv_; }
  const MergeIntervalCell& merge_interval() const { return merge_interval_; }
  VersionVector external_vv() const;
  RootNameBudget::State root_name_state() const;
  // Whether a stored change wrote to a root container of one of these
  // names; true once the names of the history pass their byte budget.
  bool mentions_any_root_name(const std::unordered_set<InternalString>& names) const;
  // Moves the budget to Tracking with `tracking` (the document's import check).
  void start_root_name_tracking(RootNameTracking tracking);
  PersistentVersionVector start_vv() const;
  Frontiers start_frontiers() const;
  // Handles to the blocks in memory, in key order (inspection).
  std::vector<std::shared_ptr<const ChangeBlock>> mem_blocks() const;

  // The key of a block in external_kv: the 12-byte form of its first id.
  static constexpr std::size_t kBlockKeyLen = 12;
  // Whether `key` names one of the store's own records beside its blocks
  // ("vv", "fr", "sv", "sf").
  static bool is_meta_key(ByteView key);

 private:
  using Inner = EngineMutex<ChangeStoreInner>;
  using Blocks = std::map<ID, std::shared_ptr<ChangeBlock>>;

  void admit_root_names(const Change& change);
  void insert_unsplit(Change change, std::size_t estimate, bool from_local, BlockPreimages* preimages);
  void insert_split(Change change, BlockPreimages* preimages);
  // Adds the change to the peer's last block; false when it needs a new block.
  bool add_to_block(const ID& key, std::shared_ptr<ChangeBlock>& block, Change& change, std::size_t estimate,
                    bool from_local, BlockPreimages* preimages);
  // The key-value half of get_change, with inner locked.
  std::optional<BlockChangeRef> get_change_from_kv(ChangeStoreInner& inner, ID id) const;
  void load_block_before_locked(ChangeStoreInner& inner, KvStore& kv, ID id) const;
  // Whether external_kv holds a block of key.peer after `key` that memory lacks.
  bool has_stored_block_after(const ChangeStoreInner& inner, ID key) const;
  std::optional<BlockChangeRef> lamport_fallback(ChangeStoreInner& inner, PeerID peer, Lamport lamport,
                                                 Counter hi) const;
  std::int64_t timestamp_of(const Frontiers& frontiers, bool skip_unknown) const;

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<SharedArena> arena_;
  KvStoreHandle external_kv_;
  std::shared_ptr<EngineMutex<VersionVector>> external_vv_;
  MergeIntervalCell merge_interval_;
  std::shared_ptr<EngineMutex<RootNameBudget>> root_name_budget_;
};

// The FastUpdates body of a store's blocks: (LEB128 length, block) each, in
// key order. Consumes the store.
void write_updates_body(ChangeStore store, Bytes& out);
// The changes `vv` has beyond `from`, not below the shallow root.
void write_updates_since_body(const ChangeStore& store, const VersionVector& from, const VersionVector& vv,
                              const VersionVector& shallow_root_vv, Bytes& out);
// The changes of explicit spans; a reversed span covers [end + 1, start + 1).
void write_updates_in_range_body(const ChangeStore& store, const std::vector<IdSpan>& spans, Bytes& out);

}  // namespace velkor::docengine
