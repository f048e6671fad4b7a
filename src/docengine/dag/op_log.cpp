#include "docengine/dag/op_log.h"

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
  std::vector<Frontiers> deps;
};

// Whether the stored blocks form the history the versions announce: per
// peer, blocks from its start version to `vv` without gaps, every
// dependency inside `vv` (or the trimmed history below the start), and the
// shallow root, if any, the first op of its peer's first block.
bool stored_history_is_consistent(const ChangeStore& store, const ImportedVersions& imported) {
  VersionVector start_vv;
  Frontiers start_frontiers;
  if (imported.start_version) std::tie(start_vv, start_frontiers) = *imported.start_version;
  if (start_frontiers.len() > 1) return false;

  std::map<PeerID, std::map<Counter, StoredBlockMeta>> blocks;
  {
    auto kv = store.external_kv()->lock();
    auto iter = (*kv)->scan(KeyBound::unbounded(), KeyBound::unbounded());
    while (auto entry = iter->next()) {
      if (entry->first.len() != ChangeStore::kBlockKeyLen) {
        // Anything else would be kept unread and exported again with every
        // snapshot of this document.
        if (ChangeStore::is_meta_key(entry->first.bytes())) continue;
        return false;
      }
      const auto key = id_from_bytes(entry->first.bytes());
      if (!key) return false;
      const auto header = decode_header_checked(entry->second.bytes());
      if (!header) return false;
      const BlockHeader& h = **header;
      if (h.peer != key->peer || h.counters.size() != h.n_changes + 1 || h.deps.size() < h.n_changes ||
          h.counters.front() != key->counter) {
        return false;
      }
      for (std::size_t i = 0; i + 1 < h.counters.size(); ++i) {
        if (h.counters[i + 1] <= h.counters[i]) return false;
        // Past counter 0 a change rests on something (its peer's previous op
        // at least); the byte form writes a dependency on that op as a flag.
        if (h.counters[i] > 0 && h.deps[i].is_empty()) return false;
      }
      std::vector<Frontiers> deps(h.deps.begin(), h.deps.begin() + static_cast<std::ptrdiff_t>(h.n_changes));
      blocks[key->peer].emplace(key->counter, StoredBlockMeta{h.counters.back(), std::move(deps)});
    }
  }
  for (const auto& [peer, end] : imported.vv) {
    if (end > std::max<Counter>(start_vv.get(peer), 0) && !blocks.contains(peer)) return false;
  }
  for (const auto& [peer, peer_blocks] : blocks) {
    Counter next = std::max<Counter>(start_vv.get(peer), 0);
    for (const auto& [start, meta] : peer_blocks) {
      if (start != next) return false;
      next = meta.end;
      for (const Frontiers& deps : meta.deps) {
        for (const ID& dep : deps.ids()) {
          if (dep.counter < 0 || dep.counter >= imported.vv.get(dep.peer)) return false;
        }
      }
    }
    if (next != imported.vv.get(peer)) return false;
  }
  if (const std::optional<ID> root = start_frontiers.as_single()) {
    const auto peer_blocks = blocks.find(root->peer);
    if (peer_blocks == blocks.end() || peer_blocks->second.begin()->first != root->counter) return false;
  }
  return true;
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
  if (!stored_history_is_consistent(change_store_, *imported)) return std::unexpected(corrupted());
  dag_.set_version(*imported);
  refresh_op_count();
  return {};
}

void OpLog::reset_after_failed_import(const ArenaCheckpoint& checkpoint) {
  arena_->rollback_to(checkpoint);
  change_store_ = ChangeStore(arena_, change_store_.merge_interval());
  dag_ = SorvDag(change_store_);
  pending_changes_ = PendingChanges();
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
