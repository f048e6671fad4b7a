#include "docengine/dag/op_log.h"

#include <algorithm>
#include <map>

#include "docengine/change_store/change_store_log.h"
#include "docengine/common/id_bytes.h"
#include "docengine/encoding/block_header.h"
#include "docengine/kv_store/kv_store.h"
#include "docengine/oplog/op_value_containers.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

namespace log = platform::log;
constexpr std::string_view kOpLogTarget = "sorv_internal::oplog";

SorvError corrupted() { return SorvError(SorvError::Kind::DecodeDataCorruptionError); }

struct StoredBlockMeta {
  Counter end = 0;
  std::vector<Counter> counters;  // first counter of each change, then the end
  std::vector<Lamport> lamports;
  std::vector<Frontiers> deps;
};

using StoredBlocks = std::map<PeerID, std::map<Counter, StoredBlockMeta>>;

// A change of a stored block that rests on its peer's previous op only
// through other ops: the DAG tells once it is loaded.
struct IndirectPredecessor {
  Frontiers deps;
  ID predecessor;
};

// The Lamport time the blocks state for `id`; none when `id` is not stored.
std::optional<std::uint64_t> stored_lamport(const StoredBlocks& blocks, const ID& id) {
  const auto peer_blocks = blocks.find(id.peer);
  if (peer_blocks == blocks.end()) return std::nullopt;
  auto block = peer_blocks->second.upper_bound(id.counter);
  if (block == peer_blocks->second.begin()) return std::nullopt;
  const StoredBlockMeta& meta = (--block)->second;
  if (id.counter >= meta.end) return std::nullopt;
  const auto next = std::upper_bound(meta.counters.begin(), meta.counters.end(), id.counter);
  const std::size_t i = static_cast<std::size_t>(next - meta.counters.begin()) - 1;
  return std::uint64_t{meta.lamports[i]} + static_cast<std::uint64_t>(id.counter - meta.counters[i]);
}

// Whether each stored change has the Lamport time an import of it as an
// update gives it: one more than its latest dependency's (0 without any).
// A dependency in trimmed history has no stated time; there the change's
// time is only bounded: it cannot precede a stored dependency, and no honest
// time reaches the number of ops the history holds (the change's own ops
// beside it), so no stated time can push later ops past the range.
bool stored_lamports_follow_history(const StoredBlocks& blocks, const VersionVector& start_vv, const VersionVector& vv) {
  std::uint64_t history_ops = 0;
  for (const auto& [peer, end] : vv) history_ops += static_cast<std::uint64_t>(std::max<Counter>(end, 0));
  for (const auto& [peer, peer_blocks] : blocks) {
    for (const auto& [start, meta] : peer_blocks) {
      for (std::size_t i = 0; i < meta.deps.size(); ++i) {
        std::uint64_t after_deps = 0;
        bool trimmed_dep = false;
        for (const ID& dep : meta.deps[i].ids()) {
          if (dep.counter < start_vv.get(dep.peer)) {
            trimmed_dep = true;
            continue;
          }
          const std::optional<std::uint64_t> lamport = stored_lamport(blocks, dep);
          if (!lamport) return false;
          after_deps = std::max(after_deps, *lamport + 1);
        }
        const std::uint64_t lamport = meta.lamports[i];
        const auto len = static_cast<std::uint64_t>(meta.counters[i + 1] - meta.counters[i]);
        if (trimmed_dep ? (lamport < after_deps || lamport + len > history_ops) : lamport != after_deps) return false;
      }
    }
  }
  return true;
}

// Whether the stored blocks form the history the versions announce: per
// peer, blocks from its start version to `vv` without gaps, every
// dependency inside `vv` (or the trimmed history below the start) and before
// the change on its own peer, every change resting on its peer's previous op
// (directly here, or through other ops: those are returned for the DAG to
// tell), the Lamport times those an import as updates gives, and the shallow
// root, if any, the first op of its peer's first block.
std::optional<std::vector<IndirectPredecessor>> check_stored_history(const ChangeStore& store,
                                                                     const ImportedVersions& imported) {
  VersionVector start_vv;
  Frontiers start_frontiers;
  if (imported.start_version) std::tie(start_vv, start_frontiers) = *imported.start_version;
  if (start_frontiers.len() > 1) return std::nullopt;

  StoredBlocks blocks;
  std::vector<IndirectPredecessor> indirect;
  {
    auto kv = store.external_kv()->lock();
    auto iter = (*kv)->scan(KeyBound::unbounded(), KeyBound::unbounded());
    while (auto entry = iter->next()) {
      if (entry->first.len() != ChangeStore::kBlockKeyLen) {
        // Anything else would be kept unread and exported again with every
        // snapshot of this document.
        if (ChangeStore::is_meta_key(entry->first.bytes())) continue;
        return std::nullopt;
      }
      const auto key = id_from_bytes(entry->first.bytes());
      if (!key) return std::nullopt;
      const auto header = decode_header_checked(entry->second.bytes());
      if (!header) return std::nullopt;
      const BlockHeader& h = **header;
      if (h.peer != key->peer || h.counters.size() != h.n_changes + 1 || h.deps.size() < h.n_changes ||
          h.lamports.size() < h.n_changes || h.counters.front() != key->counter) {
        return std::nullopt;
      }
      for (std::size_t i = 0; i + 1 < h.counters.size(); ++i) {
        if (h.counters[i + 1] <= h.counters[i]) return std::nullopt;
        // Past counter 0 a change rests on something (its peer's previous op
        // at least); the byte form writes a dependency on that op as a flag.
        if (h.counters[i] > 0 && h.deps[i].is_empty()) return std::nullopt;
        for (const ID& dep : h.deps[i].ids()) {
          if (dep.peer == h.peer && dep.counter >= h.counters[i]) return std::nullopt;
        }
        const ID predecessor{h.peer, h.counters[i] - 1};
        // A predecessor in trimmed history has no node to check against.
        if (predecessor.counter >= std::max<Counter>(start_vv.get(h.peer), 0) && h.deps[i].as_single() != predecessor) {
          indirect.push_back(IndirectPredecessor{h.deps[i], predecessor});
        }
      }
      std::vector<Frontiers> deps(h.deps.begin(), h.deps.begin() + static_cast<std::ptrdiff_t>(h.n_changes));
      std::vector<Lamport> lamports(h.lamports.begin(), h.lamports.begin() + static_cast<std::ptrdiff_t>(h.n_changes));
      blocks[key->peer].emplace(key->counter,
                                StoredBlockMeta{h.counters.back(), h.counters, std::move(lamports), std::move(deps)});
    }
  }
  for (const auto& [peer, end] : imported.vv) {
    if (end > std::max<Counter>(start_vv.get(peer), 0) && !blocks.contains(peer)) return std::nullopt;
  }
  for (const auto& [peer, peer_blocks] : blocks) {
    Counter next = std::max<Counter>(start_vv.get(peer), 0);
    for (const auto& [start, meta] : peer_blocks) {
      if (start != next) return std::nullopt;
      next = meta.end;
      for (const Frontiers& deps : meta.deps) {
        for (const ID& dep : deps.ids()) {
          if (dep.counter < 0 || dep.counter >= imported.vv.get(dep.peer)) return std::nullopt;
        }
      }
    }
    if (next != imported.vv.get(peer)) return std::nullopt;
  }
  if (const std::optional<ID> root = start_frontiers.as_single()) {
    const auto peer_blocks = blocks.find(root->peer);
    if (peer_blocks == blocks.end() || peer_blocks->second.begin()->first != root->counter) return std::nullopt;
  }
  if (!stored_lamports_follow_history(blocks, start_vv, imported.vv)) return std::nullopt;
  return indirect;
}

}  // namespace

OpLog::OpLog(std::shared_ptr<SharedArena> arena, MergeIntervalCell merge_interval)
    : arena_(std::move(arena)),
      change_store_(arena_, std::move(merge_interval)),
      dag_(change_store_) {}

void OpLog::insert_new_change(Change change, bool from_local) {
  if (log::enabled()) {
    change_store_log::span(kOpLogTarget, "insert_new_change",
                           {log::field("id", change.id.to_string()), log::field("lamport", change.lamport),
                            log::field("deps", change.deps.debug_string())});
  }
  BlockPreimages* preimages = import_record_ ? &import_record_->preimages : nullptr;
  dag_.handle_new_change(change, from_local, preimages);
  for (const Op& op : change.ops) {
    visit_op_value_containers(op.content, *arena_, [&](const ContainerID& child) {
      auto registered = arena_->register_child_container(child, op.container);
      if (!registered) throw InternalFault("a container created by a recorded op should register: " +
                                           registered.error().display());
    });
  }
  if (change_hook_) change_hook_->on_new_change(change);
  if (change.id.counter > 0 && !from_local) change_store_.load_block_before(ID{change.peer(), change.id.counter - 1});
  change_store_.insert_change(std::move(change), true, from_local, preimages);
  refresh_op_count();
}

std::expected<void, SorvError> OpLog::set_version_from_snapshot(BytesSlice bytes) {
  auto imported = change_store_.import_all(std::move(bytes));
  if (!imported) return std::unexpected(imported.error());
  const auto indirect = check_stored_history(change_store_, *imported);
  if (!indirect) return std::unexpected(corrupted());
  dag_.set_version(*imported);
  refresh_op_count();
  // The caller's reset empties the log again after a refusal here.
  for (const IndirectPredecessor& change : *indirect) {
    if (!dag_.includes_all(change.deps, {change.predecessor})) return std::unexpected(corrupted());
  }
  return {};
}

void OpLog::reset_after_failed_import(const ArenaCheckpoint& checkpoint) {
  arena_->rollback_to(checkpoint);
  change_store_ = ChangeStore(arena_, change_store_.merge_interval());
  dag_ = SorvDag(change_store_);
  import_record_.reset();
  uncommitted_change_.reset();
  refresh_op_count();
  if (change_hook_) change_hook_->on_import_rolled_back();
}

void OpLog::begin_import() {
  dag_.begin_checkpoint();
  ImportRecord record;
  record.preimages.vv = dag_.vv();
  record.arena = arena_->checkpoint();
  import_record_ = std::move(record);
}

void OpLog::end_import() {
  dag_.end_checkpoint();
  import_record_.reset();
}

std::optional<BlockPreimages> OpLog::rollback_import() {
  dag_.rollback_to_checkpoint();
  if (!import_record_) return std::nullopt;
  ImportRecord record = std::move(*import_record_);
  import_record_.reset();
  pending_changes_.undo(record.pending_undo);
  arena_->rollback_to(record.arena);
  refresh_op_count();
  if (change_hook_) change_hook_->on_import_rolled_back();
  return std::move(record.preimages);
}

}  // namespace velkor::docengine
