// The change store's byte form: importing and flushing oplog bytes, and
// exporting the changes between two versions.
//
// Oplog bytes are external_kv exported as one sorted table:
//   12-byte key (first id of a block, peer then counter, big-endian) -> the change block
//   "vv" -> compact version vector of every change held (required)
//   "fr" -> frontiers of that version (required)
//   "sv" -> compact version vector just before the first change held (a store after a shallow root)
//   "sf" -> frontiers of "sv"
#include <algorithm>
#include <array>

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"
#include "docengine/change_store/change_store_log.h"
#include "docengine/change_store/kv_block.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

namespace log = platform::log;

// These keys are two bytes long, so they cannot collide with the 12-byte block keys in the same
// table.
const Bytes kVvKey = {'v', 'v'};
const Bytes kFrontiersKey = {'f', 'r'};
const Bytes kStartVvKey = {'s', 'v'};
const Bytes kStartFrontiersKey = {'s', 'f'};

std::unexpected<SorvError> corrupted() { return std::unexpected(SorvError(SorvError::Kind::DecodeDataCorruptionError)); }

Bytes read_entry(const KvStoreHandle& handle, const Bytes& key) {
  auto kv = handle->lock();
  const std::optional<BytesSlice> value = (*kv)->get(key);
  // A missing entry looks the same as an empty one; for "sv" and "sf" import_all reads both as no
  // start version. The bytes are copied out so that they outlive the lock.
  if (!value) return {};
  return Bytes(value->bytes().begin(), value->bytes().end());
}

}  // namespace

bool ChangeStore::is_meta_key(ByteView key) {
  // Compares whole keys, not prefixes, so a block key that happens to begin with these bytes does
  // not match.
  return std::ranges::any_of(std::array{&kVvKey, &kFrontiersKey, &kStartVvKey, &kStartFrontiersKey},
                             [&](const Bytes* meta) { return std::ranges::equal(key, *meta); });
}

// Fills external_kv with the table, then checks the records in it before answering. Blocks stay
// encoded there, apart from those that the frontier lookups bring into memory.
std::expected<ImportedVersions, SorvError> ChangeStore::import_all(BytesSlice bytes) {
  change_store_log::span("sorv_internal::oplog::change_store::mut_external_kv",
                         "change_store import_all");
  {
    auto kv = external_kv_->lock();
    // Two entries are allowed because flushing a store without changes leaves just "vv" and "fr".
    if ((*kv)->len() > 2) throw InternalFault("kv store should be empty when using decode_all");
    auto imported = (*kv)->import_all(std::move(bytes));
    if (!imported) return std::unexpected(SorvError::decode_error(imported.error()));
  }
  // The imported blocks do not pass through insert_change, so admit_root_names has not seen their
  // names and earlier tracking would not cover them.
  root_name_budget_->lock()->reset();

  const Bytes vv_bytes = read_entry(external_kv_, kVvKey);
  auto vv = VersionVector::decode(vv_bytes);
  if (!vv) return corrupted();
  VersionVector start_vv;
  if (const Bytes sv = read_entry(external_kv_, kStartVvKey); !sv.empty()) {
    auto decoded = VersionVector::decode(sv);
    if (!decoded) return corrupted();
    start_vv = std::move(*decoded);
  }
  *external_vv_->lock() = *vv;
  auto frontiers = Frontiers::decode(read_entry(external_kv_, kFrontiersKey));
  if (!frontiers) return corrupted();
  Frontiers start_frontiers;
  if (const Bytes sf = read_entry(external_kv_, kStartFrontiersKey); !sf.empty()) {
    auto decoded = Frontiers::decode(sf);
    if (!decoded) return corrupted();
    start_frontiers = std::move(*decoded);
  }
  for (const ID& id : frontiers->ids()) {
    // get_change also answers nothing when a block does not decode, so a damaged block under a
    // frontier is rejected here too.
    if (!get_change(id)) return corrupted();
  }

  // The changes held follow the start version: every peer of it is in the
  // version held, at least as far.
  for (const auto& [peer, counter] : start_vv) {
    // Equal counters pass: a peer at 10 in the start version needs at least 10 in the version
    // held, and 8 is rejected.
    if (vv->get(peer) < counter) return corrupted();
  }
  ImportedVersions out{std::move(*vv), std::move(*frontiers), std::nullopt};
  // Without a start version the history is complete; an "sf" entry is then decoded but otherwise
  // ignored.
  if (start_vv.empty()) return out;
  {
    auto inner = inner_->lock();
    // The store takes its copies first, as both values are moved into the result afterwards.
    inner->start_frontiers = start_frontiers;
    inner->start_vv = PersistentVersionVector::from_vv(start_vv);
  }
  out.start_version.emplace(std::move(start_vv), std::move(start_frontiers));
  return out;
}

// Encodes each unflushed block under its first id and advances external_vv to the block's end,
// then records the given version. Flushed blocks hold only bytes, so the next change added to one
// has to parse it again.
void ChangeStore::flush_all(const VersionVector& vv, const Frontiers& frontiers) {
  auto inner = inner_->lock();
  auto kv = external_kv_->lock();
  auto external_vv = external_vv_->lock();
  for (auto& [key, block] : inner->mem_blocks) {
    if (block->flushed()) continue;
    const Counter stored_end = external_vv->get(block->peer());
    const CounterSpan range = block->counter_range();
    // An unflushed block must reach beyond what is already stored for its peer.
    if (stored_end >= range.end) {
      throw InternalFault("Peer=" + std::to_string(block->peer()) + " Block Counter Range=" + range.debug_string() +
                          ", counter_start=" + std::to_string(stored_end));
    }
    const auto id_bytes = block_key(key);
    // A stored end inside the block means an earlier, shorter form was written under the same key.
    // A block stored as 0 to 40 and grown to 55 has 40 > 0, so its key must exist and is
    // overwritten. A stored end below the start is accepted, as when export_from fills a new store
    // from counter 10.
    if (stored_end > range.start && !(*kv)->get(id_bytes)) {
      throw InternalFault("assertion failed: store.get(&id_bytes).is_some()");
    }
    external_vv->insert(block->peer(), range.end);
    const std::shared_ptr<const ChangeBlockBytes> encoded = ChangeBlock::to_bytes(block, *arena_);
    (*kv)->set(id_bytes, BytesSlice::copy_from(encoded->bytes()));
    ChangeBlock::make_mut(block).flushed_ = true;
  }
  // With a start version the two may differ, because external_vv knows only peers with blocks
  // here. Exporting from {A: 10, B: 5} to {A: 12, B: 5} leaves it at {A: 12}.
  if (inner->start_vv.empty() && !(*external_vv == vv)) {
    throw InternalFault("assertion `left == right` failed: " + external_vv->debug_string() + " != " + vv.debug_string());
  }
  (*kv)->set(kVvKey, BytesSlice::copy_from(vv.encode()));
  (*kv)->set(kFrontiersKey, BytesSlice::copy_from(frontiers.encode()));
}

void ChangeStore::copy_changes_in_window(ChangeStore& dest, const std::vector<IdSpan>& spans,
                                         const std::function<std::pair<Counter, Counter>(PeerID)>& window) const {
  for (const IdSpan& span : spans) {
    const auto [lo, hi] = window(span.peer);
    for (const BlockChangeRef& ref : get_blocks_in_range(span)) {
      const Change& change = ref.change();
      const auto len = static_cast<std::int64_t>(change.atom_len());
      // Offsets into the change, computed in 64 bits and clamped to its length. A change at 10
      // with 5 atoms and a window from 12 to 100 gives 2 and 5, so its last 3 atoms are copied.
      const std::int64_t s = std::clamp<std::int64_t>(static_cast<std::int64_t>(lo) - change.id.counter, 0, len);
      const std::int64_t t = std::clamp<std::int64_t>(static_cast<std::int64_t>(hi) - change.id.counter, 0, len);
      // Nothing of the change lies inside the window.
      if (s >= t) continue;
      // A change inside the window is copied whole; slicing would rebuild
      // every op to the same result.
      dest.insert_change(s == 0 && t == len ? change
                                            : change.slice(static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(t)),
                         false, false);
    }
  }
}

BytesSlice ChangeStore::export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                                    const VersionVector& latest_vv, const Frontiers& latest_frontiers) const {
  if (log::enabled()) {
    change_store_log::span(change_store_log::kStoreTarget, "export_from",
                           {log::field("start_vv", start_vv.debug_string()),
                            log::field("start_frontiers", start_frontiers.debug_string()),
                            log::field("latest_vv", latest_vv.debug_string()),
                            log::field("latest_frontiers", latest_frontiers.debug_string())});
  }
  // Gathers the changes in a temporary store and flushes that. It shares this store's arena,
  // through which the copied ops' containers are resolved.
  ChangeStore dest(arena_, merge_interval_);
  copy_changes_in_window(dest, latest_vv.iter_ahead(start_vv),
                         [&](PeerID peer) { return std::pair{start_vv.get(peer), latest_vv.get(peer)}; });
  {
    // This scope releases external_kv before inner is locked below, keeping to the lock order.
    auto kv = dest.external_kv_->lock();
    (*kv)->set(kStartVvKey, BytesSlice::copy_from(start_vv.encode()));
    (*kv)->set(kStartFrontiersKey, BytesSlice::copy_from(start_frontiers.encode()));
  }
  {
    auto inner = dest.inner_->lock();
    inner->start_frontiers = start_frontiers;
    // Has to be set before flush_all, which compares the versions strictly when the start version
    // is empty.
    inner->start_vv = PersistentVersionVector::from_vv(start_vv);
  }
  dest.flush_all(latest_vv, latest_frontiers);
  auto kv = dest.external_kv_->lock();
  return (*kv)->export_all();
}

// Writes nothing to external_kv; it only turns the blocks in memory into bytes, which must be
// parsed again before their changes are read.
std::vector<std::shared_ptr<const ChangeBlockBytes>> ChangeStore::encode_mem_blocks() {
  auto inner = inner_->lock();
  std::vector<std::shared_ptr<const ChangeBlockBytes>> out;
  out.reserve(inner->mem_blocks.size());
  for (auto& [key, block] : inner->mem_blocks) out.push_back(ChangeBlock::to_bytes(block, *arena_));
  return out;
}

// The version flushed or imported so far; changes inserted since then are not in it.
VersionVector ChangeStore::external_vv() const { return *external_vv_->lock(); }

RootNameBudget::State ChangeStore::root_name_state() const { return root_name_budget_->lock()->state(); }

void ChangeStore::start_root_name_tracking(RootNameTracking tracking) {
  root_name_budget_->lock()->start_tracking(std::move(tracking));
}

PersistentVersionVector ChangeStore::start_vv() const { return inner_->lock()->start_vv; }

Frontiers ChangeStore::start_frontiers() const { return inner_->lock()->start_frontiers; }

std::vector<std::shared_ptr<const ChangeBlock>> ChangeStore::mem_blocks() const {
  auto inner = inner_->lock();
  std::vector<std::shared_ptr<const ChangeBlock>> out;
  out.reserve(inner->mem_blocks.size());
  // While a caller keeps these handles the blocks count as shared, so a later insertion clones a
  // block instead of changing the one the caller sees.
  for (const auto& [key, block] : inner->mem_blocks) out.push_back(block);
  return out;
}

}  // namespace velkor::docengine
