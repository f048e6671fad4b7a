// A document state taking a snapshot: the checks before, the loading of the
// sections into the container store, the import event, and the reset after
// a failed import.
#include "docengine/arena/shared_arena.h"
#include "docengine/state/doc_state.h"
#include "docengine/state/stored_state_check.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

bool DocState::can_import_snapshot() {
  if (in_txn_ || store_.shallow_root_store() != nullptr || !store_.inner().kv().is_empty()) {
    return false;
  }
  bool empty = true;
  store_.inner().for_each_slot([&](ContainerIdx idx, ContainerWrapper& wrapper) {
    if (!empty) return;
    // A slot held as bytes is decoded and judged like any other.
    if (!wrapper.decode_state(store_.decode_context(idx))) {
      empty = false;
      return;
    }
    empty = container_state_is_empty(*wrapper.state());
  });
  return empty;
}

namespace {

// A section is read like the stored states it holds, its frontiers entry
// included (answered), without taking it into the store.
std::expected<std::optional<Frontiers>, SorvError> check_state_section(const BytesSlice& bytes,
                                                                       const Configure& config) {
  const KvWrapper kv;
  if (auto imported = kv.import_all(bytes); !imported) return std::unexpected(SorvError::decode_error(imported.error()));
  std::optional<Frontiers> frontiers;
  if (const std::optional<BytesSlice> fr = kv.remove(as_bytes(kStateFrontiersKey))) {
    auto decoded = Frontiers::decode(fr->bytes());
    if (!decoded) return std::unexpected(decoded.error());
    frontiers = std::move(*decoded);
  }
  if (auto checked = check_stored_states(kv, config); !checked) return std::unexpected(checked.error());
  return frontiers;
}

}  // namespace

std::expected<Frontiers, SorvError> DocState::load_snapshot_state(const std::optional<BytesSlice>& state_bytes,
                                                                   const BytesSlice& shallow_root_bytes,
                                                                   const Frontiers& oplog_shallow_root) {
  if (state_bytes) {
    if (auto checked = check_state_section(*state_bytes, config_); !checked) return std::unexpected(checked.error());
  }
  // The state at the root is the one the history starts from: a root
  // section naming another version, or none where the history starts at a
  // root, would show a state no replica of that history has. The empty
  // version names the history's start, which is the root.
  const SorvError corrupt(SorvError::Kind::DecodeDataCorruptionError);
  const SorvError unnamed = SorvError::decode_error("decode_snapshot: shallow root frontiers are missing");
  if (shallow_root_bytes.empty()) {
    if (!oplog_shallow_root.is_empty()) return std::unexpected(corrupt);
    return Frontiers();
  }
  // A history from the empty version has no root: the section can only
  // state that version, whose state the history builds, and the document
  // is whole.
  if (oplog_shallow_root.is_empty()) {
    auto root_frontiers = check_state_section(shallow_root_bytes, config_);
    if (!root_frontiers) return std::unexpected(root_frontiers.error());
    if (!*root_frontiers) return std::unexpected(unnamed);
    if (!(*root_frontiers)->is_empty()) return std::unexpected(corrupt);
    return Frontiers();
  }

  InnerStore& inner = store_.inner();
  if (store_.shallow_root_store() != nullptr) throw InternalFault("assertion failed: self.shallow_root_store.is_none()");
  InnerStore root_inner(arena_, config_);
  auto root_frontiers = root_inner.decode(shallow_root_bytes);
  if (!root_frontiers) return std::unexpected(root_frontiers.error());
  if (auto checked = check_stored_states(root_inner.kv(), config_); !checked) return std::unexpected(checked.error());
  if (!*root_frontiers) return std::unexpected(unnamed);
  BytesSlice encoded = shallow_root_bytes;
  if (!(**root_frontiers == oplog_shallow_root)) {
    if (!(*root_frontiers)->is_empty()) return std::unexpected(corrupt);
    // Exported again, the section names the root.
    KvWrapper copy = root_inner.kv().clone_store();
    copy.set(as_bytes(kStateFrontiersKey), BytesSlice::copy_from(oplog_shallow_root.encode()));
    encoded = copy.export_all();
  }
  store_.set_shallow_root_store(
      std::make_shared<ShallowRootStore>(oplog_shallow_root, std::move(encoded), std::move(root_inner)));

  const KvWrapper& kv = inner.kv();
  if (!kv.is_empty()) throw InternalFault("assertion failed: self.kv.is_empty()");
  if (auto imported = kv.import_all(shallow_root_bytes); !imported) {
    return std::unexpected(SorvError::decode_error(imported.error()));
  }
  kv.remove(as_bytes(kStateFrontiersKey));
  // Every entry is loaded at once, with its parent link.
  for (auto& [key, value] : kv.scan_all()) {
    auto id = container_id_from_bytes(key.bytes());
    auto wrapper = ContainerWrapper::from_bytes(std::move(value));
    if (!id || !wrapper) throw InternalFault("a checked stored container should parse");
    auto idx = arena_->register_container(*id);
    if (!idx) return std::unexpected(idx.error());
    std::optional<ContainerIdx> parent;
    if (wrapper->parent()) {
      auto parent_idx = arena_->register_container(*wrapper->parent());
      if (!parent_idx) return std::unexpected(parent_idx.error());
      parent = *parent_idx;
    }
    arena_->set_parent(*idx, parent);
    inner.insert_wrapper(*idx, std::move(*wrapper));
  }
  inner.set_load_state(InnerStore::LoadState::AllLoaded);
  return oplog_shallow_root;
}

void DocState::record_snapshot_import(const Frontiers& frontiers, const InternalString& origin) {
  if (!recording_) return;
  store_.inner().load_all();
  PendingDiffBatch batch{origin, TriggerKind::Import, {}, frontiers};
  batch.entries.reserve(4);
  store_.inner().for_each_slot([&](ContainerIdx idx, ContainerWrapper& wrapper) {
    if (auto decoded = wrapper.decode_state(store_.decode_context(idx)); !decoded) {
      throw InternalFault("snapshot-backed container should decode: " + decoded.error().display());
    }
    batch.entries.push_back(ContainerDiffEntry{idx, state_to_diff(wrapper.state_mut())});
  });
  record_diff(std::move(batch));
}

void DocState::reset_after_failed_import() {
  frontiers_ = Frontiers();
  store_ = ContainerStore(arena_, config_, peer_);
  arena_->set_parent_resolver(nullptr);
  in_txn_ = false;
  changed_idx_in_txn_.clear();
  last_changed_in_txn_.reset();
  dead_containers_cache_.clear();
  alive_cache_.reset();
  pending_batches_.clear();
  events_.clear();
  if (recording_) start_version_ = Frontiers();
}

void DocState::forget_failed_import(const std::vector<ContainerIdx>& stateless, std::size_t kept_batches) {
  store_.inner().drop_unregistered_slots();
  for (ContainerIdx idx : stateless) store_.inner().drop_slot(idx);
  dead_containers_cache_.clear();
  alive_cache_.reset();
  if (pending_batches_.size() > kept_batches) pending_batches_.resize(kept_batches);
}

}  // namespace velkor::docengine
