/*
 * Takes changes into the in-memory blocks, growing a peer's last block or opening a new one.
 * insert_change first charges the root names, then sends the change to insert_unsplit, or, when
 * splitting is asked for and the estimate passes 4096, to insert_split, which cuts it into chained
 * parts that go through insert_unsplit one by one. The block map is changed under the inner lock,
 * taken anew for each part. A block that grows is marked unflushed so that the next flush writes
 * it again.
 */
#include "docengine/change_store/change_store.h"

#include "docengine/arena/shared_arena.h"
#include "docengine/change_store/change_store_log.h"
#include "docengine/encoding/block_decode.h"
#include "docengine/kv_store/mem_store.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

namespace log = platform::log;
using change_store_log::kInnerKvTarget;

// How many atoms of an insertion fit into `budget` estimated bytes; none
// for ops that are never cut.
std::optional<std::uint64_t> insertion_atoms_within(const Op& op, std::int64_t budget) {
  const InnerListOp* list = op.content.list();
  if (list == nullptr) return std::nullopt;
  // A negative budget becomes 0 here; cast directly to unsigned it would turn into a huge one.
  const auto fit = static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0));
  if (const auto* text = list->get<InnerListOp::InsertText>()) return std::min<std::uint64_t>(text->unicode_len, fit);
  if (list->get<InnerListOp::Insert>() == nullptr) return std::nullopt;
  const std::uint64_t len = op.atom_len();
  if (op.container.get_type().kind() == ContainerType::Kind::Text) return std::min(len, fit);
  // Outside text an element is charged 4 bytes, inside it one: a budget of 10 takes 2 list
  // elements or 10 text atoms.
  return std::min(len, fit / 4);
}

// Whether the single op of `change` continues the last op of `last`.
bool continues_last_op(const Change& last, const Change& change) {
  if (change.ops.size() != 1 || last.ops.empty()) return false;
  const Op& prev = last.ops.back();
  const Op& next = change.ops.front();
  const InnerListOp* l = prev.content.list();
  const InnerListOp* r = next.content.list();
  return next.counter == prev.end_counter() && next.container == prev.container && l != nullptr && r != nullptr &&
         list_contents_can_merge(*l, *r);
}

}  // namespace

ChangeStore::ChangeStore(std::shared_ptr<SharedArena> arena, MergeIntervalCell merge_interval)
    : inner_(std::make_shared<Inner>()),
      arena_(std::move(arena)),
      external_kv_(make_kv_store_handle(std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false))),
      external_vv_(std::make_shared<EngineMutex<VersionVector>>()),
      merge_interval_(std::move(merge_interval)),
      root_name_budget_(std::make_shared<EngineMutex<RootNameBudget>>()) {
  // Tests the members because the parameters have been moved from by now.
  fault_unless(arena_ != nullptr && merge_interval_ != nullptr, "internal error: change store without arena");
}

void ChangeStore::insert_change(Change change, bool split_when_exceeds, bool from_local, BlockPreimages* preimages) {
  admit_root_names(change);
  if (log::enabled()) {
    change_store_log::span(kInnerKvTarget, "change_store insert_change",
                           {log::field("id", change.id.to_string())});
  }
  const std::size_t estimate = change_estimate(change);
  // from_local is not passed on to the split path, so its parts are merged with an interval of 0.
  if (split_when_exceeds && estimate > kMaxBlockSize) {
    insert_split(std::move(change), preimages);
    return;
  }
  insert_unsplit(std::move(change), estimate, from_local, preimages);
}

void ChangeStore::admit_root_names(const Change& change) {
  auto budget = root_name_budget_->lock();
  RootNameTracking* tracking = budget->tracking();
  if (tracking == nullptr) return;
  for (const Op& op : change.ops) {
    const std::optional<ContainerID> id = arena_->idx_to_id(op.container);
    // A container the arena cannot resolve counts like a name over budget: the budget is marked
    // exceeded and the remaining ops are not looked at.
    if (!id || !register_root_name_within_budget(*tracking, *id)) {
      budget->mark_exceeded();
      return;
    }
  }
}

void ChangeStore::insert_unsplit(Change change, std::size_t estimate, bool from_local, BlockPreimages* preimages) {
  auto inner = inner_->lock();
  Blocks& blocks = inner->mem_blocks;
  // lower_bound finds the first key not below change.id, so the step back gives the greatest
  // smaller key. With blocks at 0 and 40, a change at 60 lands on 40. That neighbour may belong to
  // another peer, hence the peer check.
  auto it = blocks.lower_bound(change.id);
  if (it != blocks.begin()) {
    --it;
    if (it->second->peer() == change.peer() &&
        add_to_block(it->first, it->second, change, estimate, from_local, preimages)) {
      return;
    }
  }
  const ID key = change.id;
  // Reached when the peer has no earlier block or add_to_block declined. The key is copied
  // beforehand because the change is moved away in this statement.
  blocks.insert_or_assign(key, std::make_shared<ChangeBlock>(ChangeBlock::from_change(std::move(change), estimate)));
}

bool ChangeStore::add_to_block(const ID& key, std::shared_ptr<ChangeBlock>& block, Change& change,
                               std::size_t estimate, bool from_local, BlockPreimages* preimages) {
  // The block must end exactly where the change starts: after counters 0 to 39, a change at 45
  // throws.
  if (block->counter_range().end != change.id.counter) throw InternalFault("counter should be continuous");
  if (preimages != nullptr) {
    const Counter known = preimages->vv.get(change.peer());
    // Only blocks starting below the recorded version existed before the import. Storing the
    // handle also makes it shared, so make_mut below clones the block and the recorded one keeps
    // its old changes.
    if (known > block->counter_range().start && !preimages->blocks.contains(key)) {
      preimages->blocks.emplace(key, block);
    }
  }
  const std::int64_t interval = from_local ? merge_interval_->load() : 0;
  // Length and Lamport are read now because the ops or the whole change are moved out before the
  // ranges are updated.
  const std::uint64_t len = change.atom_len();
  const Lamport lamport = change.lamport;
  const std::size_t new_size = block->estimated_size() + estimate;

  if (!block->is_parsed()) {
    // Blocks enter the store only after their header decoded; a body that
    // no longer decodes keeps its bytes and the change opens a block.
    auto parsed = ChangeBlock::ensure_changes(block, *arena_);
    if (!parsed) {
      change_store_log::warn_block(kInnerKvTarget, "failed to parse change block", "block_id", key, parsed.error());
      return false;
    }
  }
  // Decided on the shared block; only a block that takes the change is copied.
  const ChangeBlock::ChangeList& current = block->changes();
  const bool mergeable = !current.empty() && current.back().can_merge_right(change, interval);
  // A mergeable change may push the block past the limit only as a lone op that continues the last
  // one. At 4090 estimated bytes plus 10, such an op still merges, while another change opens a
  // new block.
  const bool merge = mergeable && (new_size <= kMaxBlockSize || continues_last_op(current.back(), change));
  const bool append = !mergeable && new_size <= kMaxBlockSize;
  if (!merge && !append) return false;

  ChangeBlock& b = ChangeBlock::make_mut(block);
  ChangeBlock::ChangeList& list = b.changes_for_write();
  if (merge) {
    Change& last = list.back();
    for (Op& op : change.ops) {
      const std::size_t op_size = op.estimate_storage_size();
      // The size is taken before the op is moved, and is added only when push_op returns false.
      if (!last.push_op(std::move(op))) b.estimated_size_ += op_size;
    }
  } else {
    b.estimated_size_ = new_size;
    list.push_back(std::move(change));
  }
  const Counter n = atom_len_as_counter(len);
  b.flushed_ = false;
  b.counter_range_.end = saturating_add(b.counter_range_.end, n);
  // Counted from the change's own Lamport, as Lamports may jump between changes: 3 atoms starting
  // at 20 end at 23, wherever the block ended before.
  b.lamport_end_ = saturating_add(lamport, static_cast<Lamport>(n));
  return true;
}

Change ChangeStore::split_change_part(Change part, std::uint64_t& flushed_atoms, std::size_t& running_estimate,
                                      BlockPreimages* preimages) {
  const std::uint64_t n = part.atom_len();
  if (part.ops.empty() || n == 0) return part;
  const Counter end = saturating_add(part.id.counter, atom_len_as_counter(n));
  // The continuation is built before the part is moved into the store. A part at counter 10 with 5
  // atoms gives a next change at 15 that depends on 14, so the pieces form a chain with Lamports
  // running on.
  Change next;
  next.id = ID{part.peer(), end};
  next.lamport = saturating_add(part.lamport, static_cast<Lamport>(atom_len_as_counter(n)));
  next.deps = Frontiers(ID{part.peer(), saturating_sub(end, Counter{1})});
  next.timestamp = part.timestamp;
  next.commit_msg = part.commit_msg;
  flushed_atoms += n;
  // The next part has exactly one dependency, which costs 4 bytes.
  running_estimate = 4;
  const std::size_t estimate = change_estimate(part);
  insert_unsplit(std::move(part), estimate, false, preimages);
  return next;
}

void ChangeStore::insert_split(Change change, BlockPreimages* preimages) {
  Change part;
  part.id = change.id;
  part.lamport = change.lamport;
  part.deps = change.deps;
  part.timestamp = change.timestamp;
  part.commit_msg = change.commit_msg;
  std::size_t running = deps_estimate(change.deps);
  std::uint64_t flushed_atoms = 0;
  // Counted before the loop moves the ops out; the final check compares against it.
  const std::uint64_t total_atoms = change.atom_len();
  // Signed, since the dependencies alone can exceed the limit: 1100 of them cost 4400 bytes and
  // leave a room of -304.
  const auto room = [&] { return static_cast<std::int64_t>(kMaxBlockSize) - static_cast<std::int64_t>(running); };

  for (Op& whole : change.ops) {
    Op op = std::move(whole);
    // Closes the current part first, so that a large op starts in a fresh one with 4092 bytes of
    // room. A part still without atoms comes back unchanged and keeps its dependencies.
    if (static_cast<std::int64_t>(op.estimate_storage_size()) >= room()) {
      part = split_change_part(std::move(part), flushed_atoms, running, preimages);
    }
    while (true) {
      const std::size_t size = op.estimate_storage_size();
      if (static_cast<std::int64_t>(size) <= room()) {
        part.push_op(std::move(op));
        running += size;
        break;
      }
      std::optional<std::uint64_t> take = insertion_atoms_within(op, room());
      const std::uint64_t len = op.atom_len();
      if (!take || *take >= len) {
        // Too large for what is left and not cut (or cut into one piece):
        // it closes the part, which then holds it alone when it was flushed before.
        part.push_op(std::move(op));
        part = split_change_part(std::move(part), flushed_atoms, running, preimages);
        break;
      }
      if (*take == 0) {
        if (part.atom_len() > 0) {
          part = split_change_part(std::move(part), flushed_atoms, running, preimages);
          continue;
        }
        // Taking 0 atoms would leave both the part and the op as they were, and the loop would not
        // end.
        take = 1;  // a fresh part always takes something
      }
      // With 4092 bytes of room, a list insertion of 5000 elements gives 1023 to this part and
      // goes round again with 3977.
      part.push_op(op.slice(0, *take));
      part = split_change_part(std::move(part), flushed_atoms, running, preimages);
      op = op.slice(*take, len);
    }
  }
  // The tail needs no continuation, so it is inserted directly. It is empty when the last op
  // closed its own part.
  if (!part.ops.empty() && part.atom_len() > 0) {
    flushed_atoms += part.atom_len();
    const std::size_t estimate = change_estimate(part);
    insert_unsplit(std::move(part), estimate, false, preimages);
  }
  fault_unless(flushed_atoms == total_atoms, "internal error: split parts do not add up to the change");
}
}  // namespace velkor::docengine
