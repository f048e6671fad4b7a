// Finding changes by id and by Lamport time, loading stored blocks on first use.
#include <algorithm>

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store.h"
#include "docengine/change_store/change_store_log.h"
#include "docengine/change_store/kv_block.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

namespace log = platform::log;
using change_store_log::kInnerKvTarget;
using change_store_log::kStoreTarget;
using change_store_log::warn_block;

// The largest counter, held in 64 bits so that the bisection can add two counters without
// overflow.
constexpr std::int64_t kCounterMax = INT32_MAX;
// Once a block starts more than 32768 Lamport steps after the target, stepping back block by block
// gives way to bisection.
constexpr Lamport kBisectFromGap = 0x8000;
constexpr std::int64_t kBisectDownTo = 4097;
constexpr int kMaxBisectRounds = 128;

// Scans work on encoded keys while callers think in ids. The backward scans below rely on both
// sorting alike.
KeyBound key_bound(const IdBound& bound) {
  switch (bound.kind) {
    case IdBound::Kind::Included: return KeyBound::included(block_key(bound.id));
    case IdBound::Kind::Excluded: return KeyBound::excluded(block_key(bound.id));
    case IdBound::Kind::Unbounded: break;
  }
  return KeyBound::unbounded();
}

// Whether a scan between the bounds is well formed (start not after end).
bool is_scannable(const IdBound& start, const IdBound& end) {
  // An open side cannot contradict the other one.
  if (start.kind == IdBound::Kind::Unbounded || end.kind == IdBound::Kind::Unbounded) return true;
  // Equal ids leave something to scan only when both sides include the id: from included 5 to
  // excluded 5 is empty and rejected.
  if (start.id != end.id) return start.id < end.id;
  return start.kind == IdBound::Kind::Included && end.kind == IdBound::Kind::Included;
}

// A key of any other length does not name a block, so the scans skip it instead of failing.
std::optional<ID> block_id_of_key(const BytesSlice& key) {
  if (key.len() != ChangeStore::kBlockKeyLen) return std::nullopt;
  auto id = id_from_bytes(key.bytes());
  return id ? std::optional<ID>(*id) : std::nullopt;
}

// Needs a block whose changes are already parsed, so callers run ensure_changes first.
std::optional<BlockChangeRef> ref_at_counter(const std::shared_ptr<ChangeBlock>& block, Counter counter) {
  const ChangeIndex at = block->change_index_by_counter(counter);
  if (!at.found) return std::nullopt;  // only a block whose changes miss their header's range
  return BlockChangeRef{block, at.index};
}

std::optional<BlockChangeRef> ref_at_lamport(const std::shared_ptr<ChangeBlock>& block, Lamport lamport) {
  const std::optional<std::size_t> index = block->find_change_by_lamport(lamport);
  if (!index) return std::nullopt;
  return BlockChangeRef{block, *index};
}

}  // namespace

// Blocks are keyed by their first id, so the candidate is the last one starting at or before the
// id. With blocks covering 0..10 and 10..25, counter 12 steps back to the one at 10 and hits,
// since 12 < 25. When memory does not cover the id, the key-value store is asked.
std::optional<BlockChangeRef> ChangeStore::get_change(ID id) const {
  auto inner = inner_->lock();
  Blocks& blocks = inner->mem_blocks;
  auto it = blocks.upper_bound(id);
  if (it != blocks.begin()) {
    --it;
    if (it->second->peer() == id.peer && id.counter < it->second->counter_range().end) {
      auto parsed = ChangeBlock::ensure_changes(it->second, *arena_);
      if (!parsed) {
        warn_block(kInnerKvTarget, "failed to parse cached change block", "block_id", it->first, parsed.error());
        return std::nullopt;
      }
      return ref_at_counter(it->second, id.counter);
    }
  }
  return get_change_from_kv(*inner, id);
}

// Runs with the caller's lock on inner. It scans backwards from the id's own key, so the first
// block that decodes is the nearest one starting at or before it. An entry that fails to decode is
// passed over for the next older one.
std::optional<BlockChangeRef> ChangeStore::get_change_from_kv(ChangeStoreInner& inner, ID id) const {
  auto kv = external_kv_->lock();
  auto iter = (*kv)->scan(KeyBound::unbounded(), KeyBound::included(block_key(id)));
  while (auto entry = iter->next_back()) {
    const std::optional<ID> key = block_id_of_key(entry->first);
    if (!key) continue;
    auto block = block_from_kv_entry(*key, entry->second);
    if (!block) {
      warn_block(kInnerKvTarget, "failed to decode external change block", "block_id", *key, block.error());
      continue;
    }
    const CounterSpan range = block->counter_range();
    // The nearest block settles the question: if it belongs to another peer or ends before the id,
    // the search stops here.
    if (block->peer() != id.peer || id.counter < range.start || id.counter >= range.end) return std::nullopt;
    auto handle = std::make_shared<ChangeBlock>(std::move(*block));
    auto parsed = ChangeBlock::ensure_changes(handle, *arena_);
    if (!parsed) {
      warn_block(kInnerKvTarget, "failed to parse external change block", "block_id", *key, parsed.error());
      return std::nullopt;
    }
    // Kept in memory only after parsing succeeded, so a block with unreadable changes is not
    // cached by this path.
    inner.mem_blocks.insert_or_assign(*key, handle);
    return ref_at_counter(handle, id.counter);
  }
  return std::nullopt;
}

// Takes inner_ before external_kv_, as the other methods here that hold both do. Keep that order,
// or two threads could each wait for the other's lock.
void ChangeStore::load_block_before(ID id) const {
  auto inner = inner_->lock();
  auto kv = external_kv_->lock();
  load_block_before_locked(*inner, **kv, id);
}

// Expects both locks to be held. It brings in at most one block, the nearest stored at or before
// the id, and leaves its changes unparsed. Unlike get_change_from_kv, it gives up on a decode
// failure and does not try an older entry.
void ChangeStore::load_block_before_locked(ChangeStoreInner& inner, KvStore& kv, ID id) const {
  auto iter = kv.scan(KeyBound::unbounded(), KeyBound::included(block_key(id)));
  while (auto entry = iter->next_back()) {
    const std::optional<ID> key = block_id_of_key(entry->first);
    if (!key) continue;
    // A block already in memory is kept as it is, and a key of another peer means this peer has
    // nothing stored at or before the id.
    if (key->peer != id.peer || inner.mem_blocks.contains(*key)) return;
    auto block = block_from_kv_entry(*key, entry->second);
    if (!block) {
      warn_block(kInnerKvTarget, "failed to decode external change block", "next_back_id", *key, block.error());
      return;
    }
    inner.mem_blocks.emplace(*key, std::make_shared<ChangeBlock>(std::move(*block)));
    return;
  }
}

// The returned block starts at or before the probe but may end before it, and its changes may
// still be unparsed. Callers that need the probe covered must check the counter range.
std::shared_ptr<const ChangeBlock> ChangeStore::block_at_or_before(ID probe) const {
  auto inner = inner_->lock();
  {
    // The store's lock is dropped once the block is loaded, while inner_ stays locked so that the
    // search sees the same blocks.
    auto kv = external_kv_->lock();
    load_block_before_locked(*inner, **kv, probe);
  }
  const Blocks& blocks = inner->mem_blocks;
  auto it = blocks.upper_bound(probe);
  if (it == blocks.begin()) return nullptr;
  --it;
  if (it->second->peer() != probe.peer) return nullptr;
  return it->second;
}

void ChangeStore::load_blocks_in_range(IdBound start, IdBound end) const {
  // Badly ordered bounds load nothing, not even the block before the start.
  if (!is_scannable(start, end)) return;
  auto inner = inner_->lock();
  auto kv = external_kv_->lock();
  auto iter = (*kv)->scan(key_bound(start), key_bound(end));
  while (auto entry = iter->next()) {
    const std::optional<ID> key = block_id_of_key(entry->first);
    if (!key || inner->mem_blocks.contains(*key)) continue;
    auto block = block_from_kv_entry(*key, entry->second);
    if (!block) {
      warn_block(kInnerKvTarget, "failed to decode external change block", "id", *key, block.error());
      continue;
    }
    inner->mem_blocks.emplace(*key, std::make_shared<ChangeBlock>(std::move(*block)));
  }
  // A block is keyed by its first id, so one that starts below the range can still reach into it.
  // With blocks at 10 and 20 and a start of 12, the scan finds only 20, and this step adds the one
  // at 10.
  switch (start.kind) {
    case IdBound::Kind::Included: load_block_before_locked(*inner, **kv, start.id); break;
    case IdBound::Kind::Excluded:
      // The first id wanted is one past an excluded start. At INT32_MAX the counter stays put,
      // because adding one would overflow.
      load_block_before_locked(*inner, **kv,
                               ID{start.id.peer, start.id.counter == INT32_MAX ? INT32_MAX : start.id.counter + 1});
      break;
    case IdBound::Kind::Unbounded: break;
  }
}

// Searches the blocks in memory first and turns to lamport_fallback when they cannot settle the
// answer. The result is the last change starting at or before the target, which may also end
// before it, so idlp_to_id checks the length again.
std::optional<BlockChangeRef> ChangeStore::get_change_by_lamport_lte(PeerID peer, Lamport lamport) const {
  auto inner = inner_->lock();
  Blocks& blocks = inner->mem_blocks;
  // The peer's blocks have increasing counters and Lamport ranges: step back
  // from the newest, bisecting the counter space across large Lamport gaps.
  std::int64_t lo = 0;
  // Blocks at or above hi are ruled out. The starting value also marks that no later block has
  // been rejected yet, which the test for stored blocks below depends on.
  std::int64_t hi = kCounterMax;
  bool bisecting = false;
  int rounds = 0;
  Blocks::iterator first;
  Blocks::iterator pos;
  const auto mid = [&] { return (lo + hi) / 2; };
  // The cursor sits one past the candidates, whose first counters lie in [from, to). Taking the
  // larger bound keeps pos from landing before first, where stepping back would miss its stop.
  const auto set_cursor = [&](std::int64_t from, std::int64_t to) {
    first = blocks.lower_bound(ID{peer, static_cast<Counter>(from)});
    pos = blocks.lower_bound(ID{peer, static_cast<Counter>(std::max(from, to))});
  };
  const auto answer = [&](Blocks::iterator at) -> std::optional<BlockChangeRef> {
    auto parsed = ChangeBlock::ensure_changes(at->second, *arena_);
    if (!parsed) {
      warn_block(kInnerKvTarget, "failed to parse change block", "block_id", at->first, parsed.error());
      return std::nullopt;
    }
    return ref_at_lamport(at->second, lamport);
  };
  set_cursor(0, kCounterMax);
  while (true) {
    // With lo 9 and hi 10 the midpoint is 9 again, so raising lo no longer moves it. The cap
    // guarantees that such a loop ends.
    if (bisecting && ++rounds > kMaxBisectRounds) {
      log::warn(kInnerKvTarget, "get_change_by_lamport_lte binary search did not converge; falling back to kv scan");
      return lamport_fallback(*inner, peer, lamport, static_cast<Counter>(hi));
    }
    if (pos == first) {
      if (!bisecting) return lamport_fallback(*inner, peer, lamport, static_cast<Counter>(hi));
      // No block in memory starts below the midpoint, so the search moves to the upper half. With
      // lo 0 and hi 20000, lo becomes 10000 and the next midpoint is 15000.
      lo = mid();
      if (hi - lo >= kBisectDownTo) {
        set_cursor(0, mid());
      } else {
        // The window is now narrower than 4097 counters, so plain stepping back from hi takes
        // over.
        bisecting = false;
        set_cursor(lo, hi);
      }
      continue;
    }
    --pos;
    const std::int64_t c = pos->first.counter;
    const ChangeBlock& b = *pos->second;
    if (b.lamport_start() > lamport) {
      if (bisecting) {
        // The block starts after the target, so the upper half is dropped: with lo 0 and hi 20000,
        // hi becomes 10000 and the next cursor is at 5000.
        hi = mid();
        set_cursor(0, mid());
      } else if (b.lamport_start() - lamport > kBisectFromGap) {
        // For target 1000 and a block at counter 20000 starting at Lamport 40000, the gap of 39000
        // exceeds 32768, so the cursor jumps to counter 10000.
        bisecting = true;
        hi = c;
        set_cursor(0, (c + lo) / 2);
      } else {
        // Remembers where the rejected block begins. If the next older block ends exactly there,
        // nothing is missing between them and it can answer.
        hi = c;
      }
      continue;
    }
    if (bisecting) {
      if (lamport < b.lamport_end()) return answer(pos);
      // The block ends before the target, so a later one may fit better and the lower half is
      // dropped.
      lo = mid();
      set_cursor(0, mid());
      continue;
    }
    // A block whose Lamport range holds the target answers whatever lies
    // around it; this spares the key-value scan after a bisection.
    if (hi == b.counter_range().end || lamport < b.lamport_end()) return answer(pos);
    if (hi == kCounterMax) {
      // The newest block in memory answers only when no later block of the
      // peer waits in external_kv (after an import only the heads are loaded).
      if (!has_stored_block_after(*inner, pos->first)) return answer(pos);
      return lamport_fallback(*inner, peer, lamport, static_cast<Counter>(hi));
    }
    // The block ends short of hi, say at 10 with hi at 30, so a stored block in between could be
    // the closer answer.
    log::warn(kInnerKvTarget, "There is a hole between the last block and the current block");
    return lamport_fallback(*inner, peer, lamport, static_cast<Counter>(hi));
  }
}

// Looks at keys alone, without decoding any block. The caller holds the lock on inner.
bool ChangeStore::has_stored_block_after(const ChangeStoreInner& inner, ID key) const {
  auto kv = external_kv_->lock();
  auto iter = (*kv)->scan(KeyBound::excluded(block_key(key)), KeyBound::included(block_key(ID{key.peer, INT32_MAX})));
  while (auto entry = iter->next()) {
    const std::optional<ID> id = block_id_of_key(entry->first);
    if (id && !inner.mem_blocks.contains(*id)) return true;
  }
  return false;
}

// Weighs two candidates below hi that start at or before the target, the newest in memory and the
// newest stored, and the one with the higher counter wins. The caller holds the lock on inner.
std::optional<BlockChangeRef> ChangeStore::lamport_fallback(ChangeStoreInner& inner, PeerID peer, Lamport lamport,
                                                            Counter hi) const {
  if (hi <= 0) return std::nullopt;  // nothing of the peer's counters lies below
  Blocks& blocks = inner.mem_blocks;
  // The newest block in memory below hi that starts at or before the target:
  // after a bisection over a partly loaded peer, newer ones may start later.
  std::optional<Blocks::iterator> memory;
  for (auto it = blocks.lower_bound(ID{peer, hi}); it != blocks.begin();) {
    --it;
    if (it->first.peer != peer || it->first.counter < 0) break;
    if (it->second->lamport_start() <= lamport) {
      memory = it;
      break;
    }
  }

  std::optional<std::pair<ID, BytesSlice>> stored;
  {
    auto kv = external_kv_->lock();
    auto iter = (*kv)->scan(KeyBound::included(block_key(ID{peer, 0})), KeyBound::excluded(block_key(ID{peer, hi})));
    while (auto entry = iter->next_back()) {
      const std::optional<ID> key = block_id_of_key(entry->first);
      if (!key) continue;
      // The leading numbers are enough to compare Lamport times, so blocks that start too late are
      // passed without a full decode.
      auto ranges = read_block_ranges(entry->second.bytes());
      if (!ranges) {
        warn_block(kInnerKvTarget, "failed to decode external change block range", "block_id", *key, ranges.error());
        continue;
      }
      if (ranges->lamport_start <= lamport) {
        stored.emplace(*key, entry->second);
        break;
      }
    }
  }

  // The comparison is strict: when both candidates have the same key, the block in memory is used.
  if (stored && (!memory || stored->first.counter > (*memory)->first.counter)) {
    auto block = block_from_kv_entry(stored->first, stored->second);
    if (!block) {
      warn_block(kInnerKvTarget, "failed to decode external change block", "block_id", stored->first, block.error());
      return std::nullopt;
    }
    auto handle = std::make_shared<ChangeBlock>(std::move(*block));
    auto parsed = ChangeBlock::ensure_changes(handle, *arena_);
    if (!parsed) {
      warn_block(kInnerKvTarget, "failed to parse external change block", "block_id", stored->first, parsed.error());
      return std::nullopt;
    }
    blocks.insert_or_assign(stored->first, handle);
    return ref_at_lamport(handle, lamport);
  }
  if (memory) {
    auto parsed = ChangeBlock::ensure_changes((*memory)->second, *arena_);
    if (!parsed) {
      warn_block(kInnerKvTarget, "failed to parse change block", "block_id", (*memory)->first, parsed.error());
      return std::nullopt;
    }
    return ref_at_lamport((*memory)->second, lamport);
  }
  return std::nullopt;
}

// Lamport times and counters advance together inside a change. For a change at Lamport 100 and
// counter 40 with length 5, Lamport 103 gives counter 43, while 105 lies past its end and gives
// nothing.
std::optional<ID> ChangeStore::idlp_to_id(IdLp id) const {
  const std::optional<BlockChangeRef> ref = get_change_by_lamport_lte(id.peer, id.lamport);
  if (!ref) return std::nullopt;
  const Change& ch = ref->change();
  const std::uint64_t offset = id.lamport - ch.lamport;
  // The difference is unsigned and wraps if the target is below the change, so the order is tested
  // as well as the length.
  if (id.lamport < ch.lamport || offset >= ch.atom_len()) return std::nullopt;
  return ID{ch.peer(), static_cast<Counter>(ch.id.counter + static_cast<std::int64_t>(offset))};
}

// Gives the Lamport time at which the last op of the change holding the id starts, not that of the
// id itself. A change at Lamport 100 and counter 40 whose last op starts at 44 gives 104. An
// unknown id gives UINT32_MAX.
Lamport ChangeStore::last_op_lamport(ID id) const {
  const std::optional<BlockChangeRef> ref = get_change(id);
  if (!ref) return UINT32_MAX;
  const Change& ch = ref->change();
  if (ch.ops.empty()) return ch.lamport;
  return ch.lamport + static_cast<Lamport>(static_cast<std::int64_t>(ch.ops.back().counter) - ch.id.counter);
}

// One id without a stored change makes the whole result UINT32_MAX, the same value as for empty
// frontiers.
Lamport ChangeStore::frontiers_max_last_op_lamport(const Frontiers& frontiers) const {
  if (frontiers.is_empty()) return UINT32_MAX;
  Lamport max = 0;
  for (const ID& id : frontiers.ids()) max = std::max(max, last_op_lamport(id));
  return max;
}

Lamport ChangeStore::frontiers_min_change_lamport(const Frontiers& frontiers) const {
  if (frontiers.is_empty()) return 0;
  Lamport min = UINT32_MAX;
  for (const ID& id : frontiers.ids()) {
    const std::optional<BlockChangeRef> ref = get_change(id);
    // An id without a stored change counts as 0 and so pulls the whole minimum down to 0.
    min = std::min(min, ref ? ref->change().lamport : Lamport{0});
  }
  return min;
}

// Returns whole changes, not cut to the span: with changes 0..10 and 10..20, the span 5..12 yields
// both. Blocks that fail to parse are logged and left out.
std::vector<BlockChangeRef> ChangeStore::get_blocks_in_range(IdSpan span) const {
  const Counter s = span.counter.start;
  const Counter e = span.counter.end;
  if (s == e) return {};
  fault_unless(s < e, "assertion failed: id_span.counter.start < id_span.counter.end");
  load_blocks_in_range(IdBound::included(ID{span.peer, s}), IdBound::excluded(ID{span.peer, e}));

  struct Run {
    std::shared_ptr<const ChangeBlock> block;
    std::size_t first;
    std::size_t end;
  };
  std::vector<Run> runs;
  {
    // Only index runs are gathered under the lock. The references are built after its release, and
    // the shared pointers keep the blocks alive.
    auto inner = inner_->lock();
    Blocks& blocks = inner->mem_blocks;
    // From the block that may reach into the span; when the peer has none
    // below its start (a store beginning later), from its first block inside.
    auto it = blocks.upper_bound(ID{span.peer, s});
    if (it == blocks.begin() || std::prev(it)->first.peer != span.peer) {
      it = blocks.lower_bound(ID{span.peer, s});
    } else {
      --it;
    }
    const auto stop = blocks.lower_bound(ID{span.peer, e});
    for (; it != stop; ++it) {
      if (it->second->counter_range().end < s) continue;
      auto parsed = ChangeBlock::ensure_changes(it->second, *arena_);
      if (!parsed) {
        warn_block(kStoreTarget, "failed to parse change block", "block_id", it->first, parsed.error());
        continue;
      }
      const ChangeBlock& b = *it->second;
      const std::size_t count = b.changes().size();
      if (s <= b.counter_range().start && b.counter_range().end <= e) {
        runs.push_back({it->second, 0, count});
        continue;
      }
      const std::size_t first = b.change_index_by_counter(s).index;
      // The end is exclusive, so it is one past the change holding counter e - 1. When no change
      // holds it, the reported index already serves as the end.
      const ChangeIndex last = b.change_index_by_counter(e - 1);
      const std::size_t end = last.found ? last.index + 1 : last.index;
      if (first < end) runs.push_back({it->second, first, end});
    }
  }
  std::vector<BlockChangeRef> refs;
  for (const Run& run : runs) {
    for (std::size_t i = run.first; i < run.end; ++i) refs.push_back(BlockChangeRef{run.block, i});
  }
  return refs;
}

// Loads everything stored first, then calls the visitor with inner_ still locked, so the visitor
// should not call methods that take that lock.
void ChangeStore::visit_all_changes(const std::function<void(const Change&)>& visitor) const {
  load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded());
  auto inner = inner_->lock();
  for (auto& [key, block] : inner->mem_blocks) {
    auto parsed = ChangeBlock::ensure_changes(block, *arena_);
    if (!parsed) {
      warn_block(kStoreTarget, "failed to parse change block", "block_id", key, parsed.error());
      continue;
    }
    for (const Change& change : block->changes()) visitor(change);
  }
}

// Finds the last op starting at or before the id. With ops at 10, 13 and 20 and counter 15, the
// partition point is index 2, so the op at index 1 is returned.
std::optional<StoredOperationRef> ChangeStore::get_operation_by_id(ID id) const {
  const std::optional<BlockChangeRef> ref = get_change(id);
  if (!ref) return std::nullopt;
  const Change& change = ref->change();
  if (id.counter >= change.ctr_end() || change.ops.empty()) return std::nullopt;
  const auto it = std::partition_point(change.ops.begin(), change.ops.end(),
                                       [&](const Op& op) { return op.counter <= id.counter; });
  if (it == change.ops.begin()) return std::nullopt;
  return StoredOperationRef{ref->block, ref->index, static_cast<std::size_t>(it - change.ops.begin()) - 1};
}

std::int64_t ChangeStore::latest_timestamp_of(const Frontiers& frontiers) const {
  return timestamp_of(frontiers, false);
}

std::int64_t ChangeStore::latest_known_timestamp_of(const Frontiers& frontiers) const {
  return timestamp_of(frontiers, true);
}

// The maximum starts at 0, so empty frontiers or only negative timestamps give 0. The flag decides
// whether an id without a stored change is skipped or raises a fault.
std::int64_t ChangeStore::timestamp_of(const Frontiers& frontiers, bool skip_unknown) const {
  std::int64_t latest = 0;
  for (const ID& id : frontiers.ids()) {
    const std::optional<BlockChangeRef> ref = get_change(id);
    if (!ref) {
      if (skip_unknown) continue;
      throw InternalFault("internal error: no stored change holds frontier " + id.to_string());
    }
    latest = std::max(latest, ref->change().timestamp);
  }
  return latest;
}

// Sums the counts without parsing the changes here. One block whose count cannot be read fails the
// whole call.
std::expected<std::size_t, SorvError> ChangeStore::change_num() const {
  load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded());
  auto inner = inner_->lock();
  std::size_t total = 0;
  for (const auto& [key, block] : inner->mem_blocks) {
    auto count = block->change_count();
    if (!count) return std::unexpected(count.error());
    total += *count;
  }
  return total;
}

}  // namespace velkor::docengine
