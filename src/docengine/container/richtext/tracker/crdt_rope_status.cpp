// Deletion, batched status changes, diff marks and the diff walk of the tracker's rope.
#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "docengine/container/richtext/tracker/crdt_rope.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// The sum arrives in 64 bits, so a counter pushed past the 32-bit range sticks at its end instead
// of wrapping round.
Counter saturating_counter(std::int64_t v) {
  return static_cast<Counter>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Deltas to delete_times add up, so +1 and -1 on the same atoms cancel, while the last set_future
// applied wins. That is why callers must keep the request order within a leaf.
void apply_update(Status& target, const RopeLeafUpdate& u) {
  if (u.set_future) target.future = *u.set_future;
  target.delete_times = static_cast<std::int16_t>(target.delete_times + u.delete_times_diff);
}

}  // namespace

// A range inside one span is handled by changing or cutting that leaf, and a longer one by a tree
// update between two cursors. Either way the typing cursor is dropped first, since its position
// and leaf may no longer hold.
void CrdtRope::remove(ID start_id, std::uint32_t pos, std::uint32_t len, bool reversed, std::vector<IdSpan>& deleted,
                      std::vector<LeafIndex>& created) {
  typing_.reset();
  if (len == 0) return;
  if (std::uint64_t{pos} + len > visible_len()) {
    throw InternalFault("delete range " + std::to_string(pos) + "+" + std::to_string(len) +
                        " past the visible length " + std::to_string(visible_len()));
  }
  // Going from the right end leaves the positions still to be deleted unmoved. With pos 4, len 3
  // and start counter 10, the calls delete position 6 for target 12, then 5 for 11, then 4 for 10.
  if (reversed && len > 1) {
    for (std::uint32_t i = 0; i < len; ++i) {
      const std::uint32_t k = len - 1 - i;
      const ID target{start_id.peer, saturating_counter(std::int64_t{start_id.counter} + k)};
      remove(target, pos + k, 1, false, deleted, created);
    }
    return;
  }
  // Reports the span's own ids as a half-open counter range, not the target ids that may be stored
  // in real_id.
  const auto on_deleted = [&deleted](const FugueSpan& s) {
    const Counter lo = s.id.counter;
    deleted.push_back(IdSpan{s.id.peer, {lo, static_cast<Counter>(lo + static_cast<Counter>(s.rle_len()))}});
  };
  // The range check and len > 0 put pos before the visible end, so an atom exists there; this
  // finder lands on the span holding it, not at the end of the one before.
  RopeFinder start_finder(pos);
  const BTreeCursor start = tree_.query(start_finder)->cursor;
  const FugueSpan& first = *tree_.get_elem(start.leaf);
  if (first.rle_len() >= start.offset + len) {
    fault_unless(first.is_activated(), "assertion failed: elem.is_activated()");
    const auto offset = static_cast<std::uint32_t>(start.offset);
    if (offset == 0 && first.rle_len() == len) {
      // The whole span goes: its status changes in place, nothing is cut.
      FugueSpan& span = *tree_.get_elem_mut(start.leaf);
      // Taken before the status changes, because only the difference is passed up to the
      // ancestors: hiding 5 visible atoms gives a len of -5.
      const CrdtRopeCache before = CrdtRopeTrait::leaf_cache(span);
      span.status.delete_times = 1;
      on_deleted(span);
      // A span that has no real id yet learns it from the deletion's target; one already known is
      // kept.
      if (!span.real_id) span.real_id = start_id.compact();
      tree_.recursive_update_cache(start.leaf.arena(), true,
                                   CrdtRopeTrait::cache_diff(CrdtRopeTrait::leaf_cache(span), before));
      return;
    }
    // The leaf keeps the leftmost piece and the others become new leaves after it. For a span of
    // 10 atoms with offset 3 and len 4, the leaf keeps [0, 3), and [3, 7) and [7, 10) are returned
    // as pieces.
    const LeafUpdate r = tree_.update_leaf(start.leaf, [&](FugueSpan& span) {
      FugueSpan whole = span;
      FugueSpan gone = whole.slice(offset, offset + len);
      gone.status.delete_times = 1;
      on_deleted(gone);
      if (!gone.real_id) gone.real_id = start_id.compact();
      std::optional<FugueSpan> after;
      if (offset + len < whole.rle_len()) after = whole.slice(offset + len, whole.rle_len());
      // With nothing in front of the deleted part, the leaf itself takes that part, and at most
      // one new piece follows.
      if (offset == 0) {
        span = std::move(gone);
        return std::tuple<bool, std::optional<FugueSpan>, std::optional<FugueSpan>>{true, std::move(after),
                                                                                     std::nullopt};
      }
      span = whole.slice(0, offset);
      return std::tuple<bool, std::optional<FugueSpan>, std::optional<FugueSpan>>{true, std::move(gone),
                                                                                   std::move(after)};
    });
    created.insert(created.end(), r.piece_leaves.begin(), r.piece_leaves.end());
    return;
  }
  // Ties go left so that the range stops right after its last visible atom and does not run on
  // into the spans that follow it.
  RopeFinderTieLeft end_finder(std::uint64_t{pos} + len);
  const BTreeCursor end = tree_.query(end_finder)->cursor;
  std::int64_t counter = start_id.counter;
  const auto split = tree_.update(start, end, [&](FugueSpan& span) -> std::optional<CrdtRopeCache> {
    // Invisible spans between the two ends are passed over without moving the counter, since the
    // targets number visible atoms only.
    if (!span.is_activated()) return std::nullopt;
    const CrdtRopeCache before = CrdtRopeTrait::leaf_cache(span);
    span.status.delete_times = 1;
    on_deleted(span);
    if (!span.real_id) span.real_id = ID{start_id.peer, saturating_counter(counter)}.compact();
    // The next visible span's target starts after this one's atoms: from counter 20, spans of 3
    // and 4 atoms get 20 and 23.
    counter = std::clamp<std::int64_t>(counter + span.rle_len(), INT32_MIN, INT32_MAX);
    return CrdtRopeTrait::cache_diff(CrdtRopeTrait::leaf_cache(span), before);
  });
  created.insert(created.end(), split.begin(), split.end());
}

void CrdtRope::group_by_leaf(std::span<const RopeLeafUpdate> updates) {
  // Request indexes are kept in 32 bits, both in the slot counters and in the low half of the sort
  // keys.
  if (updates.size() > UINT32_MAX) throw InternalFault("too many status updates in one batch");
  // A slot names one live leaf; the caller's grouping still compares whole handles.
  const std::size_t slots = tree_.leaf_arena().storage_len();
  std::vector<RopeLeafUpdate>& out = scratch_.sorted;
  out.resize(updates.size());
  // Large batches (a checkout across much of the history) touch most leaves:
  // counting the slots is cheaper than sorting there.
  if (updates.size() * 4 >= slots) {
    // A stable counting sort: after the prefix sums, first[s] is where slot s begins in the
    // output, and it advances with each write. Updates for slots 2, 0, 2 out of 3 slots give {0,
    // 1, 1, 3} and land at 1, 0 and 2.
    std::vector<std::uint32_t>& first = scratch_.slot_starts;
    first.assign(slots + 1, 0);
    for (const RopeLeafUpdate& u : updates) {
      // A slot past the arena would index outside the counters.
      if (u.leaf.index.slot >= slots) throw InternalFault("a status update names a removed rope leaf");
      ++first[u.leaf.index.slot + 1];
    }
    for (std::size_t s = 1; s <= slots; ++s) first[s] += first[s - 1];
    for (const RopeLeafUpdate& u : updates) out[first[u.leaf.index.slot]++] = u;
    return;
  }
  std::vector<std::uint64_t>& keys = scratch_.keys;
  keys.resize(updates.size());
  // With the slot in the high half and the request index in the low half, a plain sort orders by
  // slot and then by request, and the mask below gets the index back.
  for (std::size_t i = 0; i < updates.size(); ++i) keys[i] = (std::uint64_t{updates[i].leaf.index.slot} << 32) | i;
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = updates[keys[i] & UINT32_MAX];
}

std::vector<LeafIndex> CrdtRope::update_and_diff(std::span<const RopeLeafUpdate> updates, bool diff_mode) {
  typing_.reset();
  scratch_.touched.clear();
  return apply_updates(updates, diff_mode);
}

// The list of unmarked leaves must survive until apply_updates, which appends its own leaves and
// refreshes both sets; clearing it in between would leave changed_num too high for leaves that get
// no new update.
std::vector<LeafIndex> CrdtRope::replace_diff(std::span<const RopeLeafUpdate> updates) {
  typing_.reset();
  clear_diff_marks();
  return apply_updates(updates, true);
}

// Works in three steps: set statuses leaf by leaf and shorten the spans that need cutting, refresh
// the caches, then insert the pieces cut off. The scratch buffers are shared, so this must not be
// entered again while running.
std::vector<LeafIndex> CrdtRope::apply_updates(std::span<const RopeLeafUpdate> updates, bool diff_mode) {
  std::vector<LeafIndex> created;
  group_by_leaf(updates);
  const std::vector<RopeLeafUpdate>& sorted = scratch_.sorted;
  std::vector<LeafIndex>& touched = scratch_.touched;
  // Statuses are set first, with one cache pass for every leaf; the pieces cut
  // off are inserted after it, beside the leaf they came from.
  std::vector<FugueSpan>& cut_off = scratch_.cut_off;
  std::vector<std::pair<LeafIndex, std::uint32_t>>& cut_leaves = scratch_.cut_leaves;
  std::vector<std::int64_t>& cuts = scratch_.cuts;
  std::vector<Status>& statuses = scratch_.statuses;
  cut_off.clear();
  cut_leaves.clear();
  // A stale leaf handle is reported once the rest of the batch is in place,
  // so that the rope stays whole and its caches right.
  bool stale = false;
  // The leaves of a batch lie scattered over the arena: each one is asked for
  // a few updates ahead of its turn, so that their fetches overlap.
  constexpr std::size_t kFetchAhead = 8;
  std::size_t fetched = 0;
  for (std::size_t g = 0; g < sorted.size();) {
    for (; fetched < sorted.size() && fetched < g + kFetchAhead; ++fetched) {
      tree_.leaf_arena().prefetch(sorted[fetched].leaf.index);
    }
    const LeafIndex leaf = sorted[g].leaf;
    // Handles are compared whole, so one with the same slot but another generation forms its own
    // group and is looked up by itself.
    const std::size_t group_start = g;
    while (g < sorted.size() && sorted[g].leaf == leaf) ++g;
    const std::span<const RopeLeafUpdate> group(sorted.data() + group_start, g - group_start);
    FugueSpan* found = tree_.get_elem_mut(leaf);
    if (found == nullptr) {
      stale = true;
      continue;
    }
    FugueSpan& span = *found;
    touched.push_back(leaf);
    // Its parent's entry is refreshed once the batch is in place.
    tree_.internal_arena().prefetch(tree_.leaf_arena().get(leaf.index)->parent);
    // In diff mode status stays as the shown version and the updates go to a copy of it. A target
    // that is already there is built upon, not restarted.
    if (diff_mode && !span.diff_status) span.diff_status = span.status;
    const std::int64_t lo = span.id.counter;
    const std::int64_t hi = lo + span.rle_len();
    const auto covers_whole = [&](const RopeLeafUpdate& u) {
      return u.id_span.counter.start <= lo && u.id_span.counter.end >= hi;
    };
    // When no update ends inside the span, nothing needs cutting; a one-atom span hit by its
    // updates ends here.
    if (std::all_of(group.begin(), group.end(), covers_whole)) {
      for (const RopeLeafUpdate& u : group) apply_update(diff_mode ? *span.diff_status : span.status, u);
      continue;
    }
    // For a span over counters [10, 20) with updates [12, 15) and [15, 30), the cuts become 10,
    // 12, 15, 20, which makes three stretches.
    cuts.assign({lo, hi});
    for (const RopeLeafUpdate& u : group) {
      for (const std::int64_t c : {std::int64_t{u.id_span.counter.start}, std::int64_t{u.id_span.counter.end}}) {
        if (c > lo && c < hi) cuts.push_back(c);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // The status of each stretch between two cuts: each update covers the
    // stretches between its own cuts, applied in request order.
    statuses.assign(cuts.size() - 1, diff_mode ? *span.diff_status : span.status);
    // Clamping sends an end outside the span to its first or last cut, and every inner end is
    // itself a cut, so the search hits exactly. Above, [15, 30) gives indexes 2 and 3 and touches
    // the last stretch only.
    const auto stretch_at = [&](std::int64_t c) {
      return static_cast<std::size_t>(std::lower_bound(cuts.begin(), cuts.end(), std::clamp(c, lo, hi)) - cuts.begin());
    };
    for (const RopeLeafUpdate& u : group) {
      const std::size_t last = stretch_at(u.id_span.counter.end);
      for (std::size_t i = stretch_at(u.id_span.counter.start); i < last; ++i) apply_update(statuses[i], u);
    }
    // Neighbouring stretches that end up alike stay one piece (they would join
    // again anyway): a leaf whose atoms were deleted one by one is cut only
    // where the result differs.
    std::size_t kept = 0;
    // Compacts both arrays in place. If the two updates above leave equal statuses, the cuts
    // shrink to 10, 12, 20 and one piece is cut off instead of two.
    for (std::size_t i = 1; i < statuses.size(); ++i) {
      if (statuses[i] == statuses[kept]) continue;
      ++kept;
      statuses[kept] = statuses[i];
      cuts[kept] = cuts[i];
    }
    // Closes the last kept stretch, whose old end may belong to a stretch merged away.
    cuts[kept + 1] = hi;
    const auto piece = [&](std::size_t i) {
      FugueSpan p = span.slice(static_cast<std::uint32_t>(cuts[i] - lo), static_cast<std::uint32_t>(cuts[i + 1] - lo));
      (diff_mode ? *p.diff_status : p.status) = statuses[i];
      return p;
    };
    // The later pieces are sliced before the span is overwritten with its first one, because the
    // offsets count from the start of the whole span.
    for (std::size_t i = 1; i <= kept; ++i) cut_off.push_back(piece(i));
    span = piece(0);
    if (kept == 0) continue;
    cut_leaves.emplace_back(leaf, static_cast<std::uint32_t>(kept));
  }
  // Has to come before the insertions, which move through the tree and count on the parents'
  // entries matching the shortened spans.
  tree_.update_leaf_caches(touched);
  std::size_t next_piece = 0;
  for (const auto& [leaf, count] : cut_leaves) {
    LeafIndex prev = leaf;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Each piece goes at the end of the one before it, so the pieces cut off a leaf stay in id
      // order behind it.
      const std::size_t end = tree_.get_elem(prev)->rle_len();
      const auto [at, split] = tree_.insert_by_cursor(BTreeCursor{prev, end}, std::move(cut_off[next_piece++]));
      // If the atoms ended up in prev itself, no leaf was added and there is none to report.
      if (!(at.leaf == prev)) created.push_back(at.leaf);
      prev = at.leaf;
    }
  }
  if (stale) throw InternalFault("a status update names a removed rope leaf");
  return created;
}

void CrdtRope::clear_diff_status() {
  typing_.reset();
  clear_diff_marks();
  tree_.update_leaf_caches(scratch_.touched);
}

// Enters only subtrees whose cached changed_num is positive, so the cost follows the number of
// marks and not the size of the rope. The caches must therefore be right on entry.
void CrdtRope::clear_diff_marks() {
  std::vector<LeafIndex>& marked = scratch_.touched;
  marked.clear();
  std::vector<GenIndex> stack{tree_.root().index};
  while (!stack.empty()) {
    const GenIndex node = stack.back();
    stack.pop_back();
    for (const Child<CrdtRopeCache>& c : tree_.internal_arena().get(node)->children) {
      if (c.cache.changed_num <= 0) continue;
      if (c.index.is_leaf()) {
        marked.push_back(LeafIndex{c.index.index()});
      } else {
        stack.push_back(c.index.index());
      }
    }
  }
  for (const LeafIndex leaf : marked) tree_.get_elem_mut(leaf)->diff_status.reset();
}

// Compares each marked span's visibility now and in the target. With 10 shown atoms, deleting 2 at
// position 3 and inserting 2 at position 8 gives Retain 3, Delete 2, Retain 3, Insert 2; the
// unchanged tail gets no item.
std::vector<SeqDiffItem> CrdtRope::diff() const {
  std::vector<SeqDiffItem> out;
  std::uint32_t walked = 0;
  // Depth-first, in order, into the subtrees holding diff marks; each entry
  // carries its start position in the shown version.
  std::vector<std::pair<ArenaIndex, std::uint32_t>> stack{{tree_.root(), 0}};
  while (!stack.empty()) {
    const auto [node, start] = stack.back();
    stack.pop_back();
    if (node.is_internal()) {
      const auto& children = tree_.internal_arena().get(node.index)->children;
      std::vector<std::pair<ArenaIndex, std::uint32_t>> entered;
      std::uint32_t pos = start;
      for (const Child<CrdtRopeCache>& c : children) {
        if (c.cache.changed_num > 0) entered.emplace_back(c.index, pos);
        // Unmarked children are not entered, but their visible atoms still shift the start of
        // those after them.
        pos += static_cast<std::uint32_t>(c.cache.len);
      }
      // Pushed in reverse so that the leftmost child is popped first and the items come out in
      // sequence order.
      stack.insert(stack.end(), entered.rbegin(), entered.rend());
      continue;
    }
    const FugueSpan& span = *tree_.get_elem(LeafIndex{node.index});
    if (!span.diff_status) continue;
    const bool from = span.status.is_activated();
    const bool to = span.diff_status->is_activated();
    // A status can change without changing visibility, for instance when an already deleted span
    // is deleted once more.
    if (from == to) continue;
    if (start > walked) {
      out.push_back(SeqDiffItem{SeqDiffItem::Kind::Retain, start - walked, RichtextChunk::unknown(0), std::nullopt});
      walked = start;
    }
    if (from) {
      out.push_back(SeqDiffItem{SeqDiffItem::Kind::Delete, span.rle_len(), RichtextChunk::unknown(0), std::nullopt});
      // Only Retain and Delete use up shown atoms; an inserted span has none, so walked stays put
      // for it.
      walked += span.rle_len();
      continue;
    }
    std::optional<IdFull> id;
    if (span.id.peer != kPeerIdMax) {
      if (!span.real_id) throw InternalFault("a span that becomes visible has no real id");
      // Peer and counter come from the real id, while the lamport is the span's own.
      id = IdFull{span.real_id->peer, span.id.lamport, span.real_id->counter()};
    }
    out.push_back(SeqDiffItem{SeqDiffItem::Kind::Insert, span.rle_len(), span.content, id});
  }
  return out;
}

}  // namespace velkor::docengine
