/*
 * Turns the event hints of a local transaction into event diffs by pairing them with the ops of
 * the change it became. Ops are grouped by container, and each container's hints, in order, claim
 * ops from the front of its group until their atom length is covered. The claimed ops supply
 * inserted content and the Lamport time, while positions and styles come from the hint. Hints and
 * ops must therefore be in the same order and cover the same lengths; a mismatch found while
 * claiming throws InternalFault, which means the two records of the transaction disagree.
 */
#include "docengine/doc/commit_event_diffs.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "docengine/arena/shared_arena.h"
#include "docengine/state/map_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// The ops that belong to one hint, with the Lamport time of the first of them.
struct ClaimedOps {
  std::vector<Op> ops;
  Lamport lamport = 0;
};

// Takes ops from the front of `queue` until their atoms add up to `len`,
// cutting the last one when it is longer than what is still needed.
ClaimedOps claim_ops(std::vector<Op>& queue, std::size_t& front, std::uint64_t len, const Change& change) {
  ClaimedOps claimed;
  // Tested ahead of the loop because the Lamport time below is read from the front op.
  if (front >= queue.size()) throw InternalFault("an event hint of a commit has no op left to claim");
  // Lamport times advance with counters inside a change: if it starts at counter 10 and Lamport
  // 100, an op at counter 13 has Lamport 103.
  claimed.lamport = change.lamport + static_cast<Lamport>(queue[front].counter - change.id.counter);
  std::uint64_t needed = len;
  while (needed > 0) {
    if (front >= queue.size()) throw InternalFault("the ops of a commit do not cover its event hints");
    Op& op = queue[front];
    const std::uint64_t op_len = op.atom_len();
    // With ops of 3 and 5 atoms and a hint of length 5, the first op is taken whole and the second
    // is cut into 2 and 3. The remaining 3 atoms replace the op in the queue and `front` stays on
    // it, so the next hint starts there.
    if (op_len <= needed) {
      needed -= op_len;
      claimed.ops.push_back(std::move(op));
      ++front;
    } else {
      claimed.ops.push_back(op.slice(0, needed));
      op = op.slice(needed, op_len);
      needed = 0;
    }
  }
  return claimed;
}

// Goes through the same conversion as the styles of inserted text, so a mark's attributes take the
// same form.
TextMeta single_style(const InternalString& key, const SorvValue& value, Lamport lamport, PeerID peer) {
  TextStyleMap styles;
  styles.emplace(key, StyleMetaItem{lamport, peer, value});
  return text_styles_to_attributes(styles).value_or(TextMeta{});
}

// A negative length deletes backwards from `pos`, which is then the last deleted position: pos 5
// with length -3 removes 3, 4 and 5, so the result is 5 - 3 + 1 = 3. A positive length starts at
// `pos` itself.
std::uint64_t first_deleted_position(const DeleteSpan& span) {
  if (span.signed_len > 0) return static_cast<std::uint64_t>(span.pos);
  return static_cast<std::uint64_t>(span.pos + span.signed_len + 1);
}

// Container values stay values until the events are handed out.
ArrayVec one_value(const SorvValue& value) {
  ArrayVec values;
  values.push_back(ValueOrHandler(value));
  return values;
}

template <typename Hint>
EventDiff convert_list_hint(const Hint& h, const ClaimedOps& claimed, const SharedArena& arena) {
  ListDeltaRope delta;
  if constexpr (std::is_same_v<Hint, EventHint::InsertList>) {
    delta.push_retain(h.pos);
    for (const Op& op : claimed.ops) {
      const InnerListOp* list = op.content.list();
      const auto* insert = list != nullptr ? list->get<InnerListOp::Insert>() : nullptr;
      if (insert == nullptr) throw InternalFault("a list insert hint claimed an op that is no list insert");
      ArrayVec run;
      for (SorvValue& value : arena.get_values(insert->slice.start, insert->slice.end)) {
        run.push_back(ValueOrHandler(std::move(value)));
        // An ArrayVec has a fixed capacity, so a long insert is split into several runs; the
        // exchange hands over the full one and leaves an empty one to fill.
        if (run.full()) delta.push_insert(std::exchange(run, ArrayVec{}));
      }
      if (!run.empty()) delta.push_insert(std::move(run));
    }
  } else if constexpr (std::is_same_v<Hint, EventHint::SetList>) {
    delta.push_retain(h.index);
    delta.push_delete(1);
    delta.push_insert(one_value(h.value));
  } else if constexpr (std::is_same_v<Hint, EventHint::MoveList>) {
    // The target index counts positions after the removal, hence two deltas composed in sequence.
    // Moving from 1 to 3 in [a, b, c, d] first gives [a, c, d], then inserts b at 3 for [a, c, d,
    // b].
    delta.push_retain(h.from);
    delta.push_delete(1);
    ListDeltaRope placed;
    placed.push_retain(h.to);
    placed.push_insert(one_value(h.value), ListDeltaMeta{true});
    delta.compose(placed);
  } else {
    // A hint type without a branch of its own fails to compile here instead of being treated as a
    // deletion.
    static_assert(std::is_same_v<Hint, EventHint::DeleteList>);
    delta.push_retain(first_deleted_position(h.span));
    delta.push_delete(static_cast<std::uint64_t>(std::llabs(h.span.signed_len)));
  }
  return EventDiff(std::move(delta));
}

std::optional<EventDiff> convert_hint(const EventHint& hint, const ClaimedOps& claimed, ContainerIdx idx,
                                      PeerID peer, const SharedArena& arena) {
  return std::visit(
      [&](const auto& h) -> std::optional<EventDiff> {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, EventHint::Mark>) {
          TextDeltaRope delta;
          delta.push_retain(h.start);
          // The second retain is a length, not an end: a mark from 2 to 6 skips 2 and styles the
          // next 4.
          delta.push_retain(h.end - h.start, single_style(h.key, h.value, claimed.lamport, peer));
          return EventDiff(std::move(delta));
        } else if constexpr (std::is_same_v<T, EventHint::InsertText>) {
          TextDeltaRope delta;
          delta.push_retain(h.pos);
          const TextMeta attrs = text_styles_to_attributes(h.styles).value_or(TextMeta{});
          // One retain is enough for all claimed ops, since their texts follow one another. The
          // text is read from the arena by each op's range, and each run gets its own clone of the
          // attributes.
          for (const Op& op : claimed.ops) {
            const InnerListOp* list = op.content.list();
            const auto* insert = list != nullptr ? list->get<InnerListOp::InsertText>() : nullptr;
            if (insert == nullptr) throw InternalFault("a text insert hint claimed an op that is no text insert");
            const BytesSlice bytes = arena.slice_str(insert->unicode_start, insert->unicode_start + insert->unicode_len);
            delta.push_insert(DeltaText::shared(bytes), text_attrs_clone(attrs));
          }
          return EventDiff(std::move(delta));
        } else if constexpr (std::is_same_v<T, EventHint::DeleteText>) {
          TextDeltaRope delta;
          delta.push_retain(first_deleted_position(h.span));
          delta.push_delete(static_cast<std::uint64_t>(std::llabs(h.span.signed_len)));
          return EventDiff(std::move(delta));
        } else if constexpr (std::is_same_v<T, EventHint::MapSet>) {
          // An entry without a value stands for a removed key; it still carries the peer and
          // Lamport time of the op.
          ResolvedMapValue entry{std::nullopt, IdLp{peer, claimed.lamport}};
          if (h.value.has_value()) {
            entry.value = ValueOrHandler(resolve_mergeable_marker(arena.idx_to_id(idx), h.key, *h.value));
          }
          MapEventDiff map;
          map.updated.emplace(h.key, std::move(entry));
          return EventDiff(std::move(map));
        } else if constexpr (std::is_same_v<T, EventHint::MarkEnd>) {
          // Produces no event, yet the caller has already claimed its op, which keeps the
          // following hints aligned with their ops.
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, EventHint::Counter>) {
          return EventDiff(CounterEventDiff{h.delta});
        } else if constexpr (std::is_same_v<T, EventHint::Tree>) {
          return EventDiff(TreeDiff{h.items});
        } else {
          return convert_list_hint(h, claimed, arena);
        }
      },
      hint.variant());
}

}  // namespace

std::optional<TextMeta> text_styles_to_attributes(const std::optional<TextStyleMap>& styles) {
  // Missing styles stay missing, whereas an empty style map gives empty attributes.
  if (!styles) return std::nullopt;
  TextMeta meta;
  for (const auto& [key, item] : *styles) meta.map.insert_or_assign(std::string(key.as_str()), item.value);
  return meta;
}

std::vector<ContainerDiffEntry> build_commit_event_diffs(
    const std::unordered_map<ContainerIdx, std::vector<EventHint>>& hints, const Change& change,
    const SharedArena& arena) {
  // The ops are copied because claiming moves and cuts them, while the change itself is still to
  // be stored. Within a container they keep the change's order.
  std::map<ContainerIdx, std::vector<Op>> ops_by_container;
  for (const Op& op : change.ops) ops_by_container[op.container].push_back(op);
  std::vector<ContainerIdx> visit;
  visit.reserve(hints.size());
  for (const auto& [idx, list] : hints) visit.push_back(idx);
  // The hints come from an unordered map; sorting the indexes makes the order of the entries
  // deterministic.
  std::sort(visit.begin(), visit.end());

  std::vector<ContainerDiffEntry> entries;
  for (ContainerIdx idx : visit) {
    auto ops = ops_by_container.find(idx);
    // Hints for a container without ops in this change are passed over and yield no event.
    if (ops == ops_by_container.end()) continue;
    std::size_t front = 0;
    for (const EventHint& hint : hints.at(idx)) {
      const ClaimedOps claimed = claim_ops(ops->second, front, hint.len(), change);
      if (std::optional<EventDiff> diff = convert_hint(hint, claimed, idx, change.peer(), arena)) {
        entries.push_back(ContainerDiffEntry{idx, std::move(*diff)});
      }
    }
    // Hints that run out early would leave an op unreported; hints that ask for too much have
    // already thrown in claim_ops.
    if (front != ops->second.size()) throw InternalFault("an op of a commit has no event hint");
  }
  return entries;
}

}  // namespace velkor::docengine
