// The event recorder of the document state: batches of per-container diffs
// recorded while applying and committing, converted into DocDiff events.
#include <algorithm>
#include <unordered_map>

#include "docengine/arena/shared_arena.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Roots first (0), then normal ids by creation (counter + 1), as signed
// 32-bit numbers.
std::int64_t creation_key(const ContainerID& id) {
  if (id.is_root()) return 0;
  // Counter 0 gives 1, just after the roots. The sum is unsigned so that the largest counter wraps
  // instead of overflowing: 2147483647 becomes -2147483648 and sorts ahead of the roots.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id.counter()) + 1U);
}

}  // namespace

void DocState::set_recording(bool recording) {
  // Switching on twice must not drop pending batches or move the start version.
  if (recording == recording_) return;
  recording_ = recording;
  pending_batches_.clear();
  events_.clear();
  start_version_ = recording ? std::optional<Frontiers>(frontiers_) : std::nullopt;
}

void DocState::pre_txn(const InternalString& origin, TriggerKind trigger) {
  if (!recording_ || pending_batches_.empty()) return;
  const PendingDiffBatch& last = pending_batches_.back();
  // An event carries a single origin and trigger, so batches may pile up only while both stay the
  // same.
  if (last.origin == origin && last.trigger == trigger) return;
  convert_pending_diffs_to_events();
}

void DocState::record_diff(PendingDiffBatch batch) {
  // An empty batch leaves no trace of its version: after a start at A, an empty batch to B and a
  // filled one to C, the event runs from A to C.
  if (!recording_ || batch.entries.empty()) return;
  if (!pending_batches_.empty() && pending_batches_.back().trigger != batch.trigger) {
    throw InternalFault("should call pre_txn before record_diff");
  }
  pending_batches_.push_back(std::move(batch));
}

void DocState::convert_pending_diffs_to_events() {
  if (pending_batches_.empty()) return;
  std::vector<PendingDiffBatch> batches = std::exchange(pending_batches_, {});
  if (!start_version_) throw InternalFault("the event recorder has no start version");
  DocDiff event;
  event.from = std::move(*start_version_);
  event.to = batches.back().version_after;
  // The next event starts where this one ends, so consecutive events join without a gap.
  start_version_ = event.to;
  event.origin = batches.front().origin;
  event.trigger = batches.front().trigger;

  // First-seen order keeps equal sort keys reproducible.
  std::vector<ContainerIdx> order;
  std::unordered_map<ContainerIdx, std::pair<EventDiff, ContainerPath>> composed;
  for (PendingDiffBatch& batch : batches) {
    for (ContainerDiffEntry& entry : batch.entries) {
      // A later diff is composed onto the earlier one, in batch order, so each container appears
      // once per event and keeps the path found at its first entry.
      if (auto it = composed.find(entry.idx); it != composed.end()) {
        if (!it->second.first.compose(entry.diff)) {
          throw InternalFault("two diffs of one container in an event cannot be composed");
        }
        continue;
      }
      // Paths are looked up now, not when the diff was recorded, so they describe the state after
      // all the batches.
      std::optional<ContainerPath> path = get_path(entry.idx);
      // A container that can't be reached is left out of the event; the event itself is still
      // pushed, even with no changes left.
      if (!path) continue;
      order.push_back(entry.idx);
      composed.emplace(entry.idx, std::make_pair(std::move(entry.diff), std::move(*path)));
    }
  }
  event.changes.reserve(order.size());
  for (ContainerIdx idx : order) {
    auto& [diff, path] = composed.at(idx);
    std::optional<ContainerID> id = arena_->idx_to_id(idx);
    if (!id) throw InternalFault("an event names a container the arena does not know");
    const bool unknown = id->container_type().is_unknown();
    event.changes.push_back(ContainerChange{std::move(*id), std::move(path), idx, unknown, std::move(diff)});
  }
  // Shorter paths come first, so a parent's change precedes those of its children. Path sizes and
  // counters (2, 7), (1, root), (2, 3) sort as the root, then 3, then 7.
  std::stable_sort(event.changes.begin(), event.changes.end(), [](const ContainerChange& a, const ContainerChange& b) {
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return creation_key(a.id) < creation_key(b.id);
  });
  events_.push_back(std::move(event));
}

namespace {

// A container value, resolved; anything else unchanged.
void resolve_in_place(ValueOrHandler& slot, const ValueResolver& resolve) {
  const SorvValue* value = slot.value();
  if (value != nullptr && value->get<ContainerID>() != nullptr) slot = resolve(*value);
}

bool holds_container_value(const ListDeltaRope& rope) {
  BTreeIter it = rope.tree().iter();
  while (const ListDeltaItem* item = rope.tree().iter_next(it)) {
    if (const auto* replace = item->as_replace()) {
      for (const ValueOrHandler& value : replace->value) {
        if (value.value() != nullptr && value.value()->get<ContainerID>() != nullptr) return true;
      }
    }
  }
  return false;
}

void resolve_diff(EventDiff& diff, const ValueResolver& resolve) {
  if (auto* map = std::get_if<MapEventDiff>(&diff.variant())) {
    for (auto& [key, entry] : map->updated) {
      if (entry.value) resolve_in_place(*entry.value, resolve);
    }
  } else if (auto* list = std::get_if<ListDeltaRope>(&diff.variant()); list != nullptr && holds_container_value(*list)) {
    ListDeltaRope resolved;
    BTreeIter it = list->tree().iter();
    while (const ListDeltaItem* item = list->tree().iter_next(it)) {
      if (const auto* retain = item->as_retain()) {
        resolved.push_retain(retain->len, retain->attr);
        continue;
      }
      const auto& replace = *item->as_replace();
      ArrayVec values = replace.value;
      for (ValueOrHandler& value : values) resolve_in_place(value, resolve);
      // A replace goes back in as its insert followed by its delete: two values with delete_len 3
      // push an insert of two, then a delete of 3.
      resolved.push_insert(std::move(values), replace.attr);
      resolved.push_delete(replace.delete_len);
    }
    *list = std::move(resolved);
  }
}

}  // namespace

std::vector<DocDiff> DocState::take_events() {
  if (!recording_) return {};
  // Must run before events_ is emptied, or the pending batches would miss this call's result.
  convert_pending_diffs_to_events();
  std::vector<DocDiff> events = std::exchange(events_, {});
  // Without a resolver the events go out with container values unchanged.
  if (resolve_value_) {
    for (DocDiff& event : events) {
      for (ContainerChange& change : event.changes) resolve_diff(change.diff, resolve_value_);
    }
  }
  return events;
}

}  // namespace velkor::docengine
