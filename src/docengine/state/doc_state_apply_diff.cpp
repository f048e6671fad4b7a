// Applying diffs computed from the op log to the document's state, and the
// whole-state diffs that report a container's content at once.
#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "docengine/arena/shared_arena.h"
#include "docengine/container/richtext/richtext_state.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kApplyDiffLogTarget = "sorv_internal::state";

// The text as one delta of inserts, each run with its styles' attributes.
TextDeltaRope richtext_to_diff(RichtextState& text) {
  TextDeltaRope delta;
  text.iter_with_styles([&](std::string_view run, const Styles& styles) {
    delta.push_insert(DeltaText::owned(std::string(run)), styles.to_attributes());
  });
  return delta;
}

}  // namespace

EventDiff DocState::state_to_diff(ContainerState& state) {
  if (RichtextState* text = state.richtext()) return richtext_to_diff(*text);
  if (const CounterState* counter = state.counter()) return CounterEventDiff{counter->value};
  if (const MapState* map = state.map()) return map->to_diff(arena_->idx_to_id(map->idx()), resolve_value_);
  return UnknownEventDiff{};
}

std::optional<EventDiff> DocState::apply_one_diff(ContainerState& state, const ContainerDiff& entry, bool convert) {
  const InternalDiff& diff = *entry.diff;
  if (const auto* text = std::get_if<RawTextDeltaRope>(&diff)) {
    if (text->is_empty()) return std::nullopt;
    RichtextState* richtext = state.richtext();
    if (richtext == nullptr) throw InternalFault("a text diff for a container without text state");
    if (!convert) {
      richtext->apply_diff(*text);
      return std::nullopt;
    }
    return EventDiff(richtext->apply_diff_and_convert(*text));
  }
  if (const auto* counter_diff = std::get_if<CounterDiff>(&diff)) {
    CounterState* counter = state.counter();
    if (counter == nullptr) throw InternalFault("a counter diff for a container without counter state");
    counter->value += counter_diff->delta;
    return EventDiff(CounterEventDiff{counter_diff->delta});
  }
  if (const auto* map_diff = std::get_if<MapDelta>(&diff)) {
    MapState* map = state.map();
    if (map == nullptr) throw InternalFault("a map diff for a container without map state");
    // Without recording the event is built and dropped: the entries decide
    // nothing beyond what the state already applied.
    return EventDiff(map->apply_diff_and_convert(*map_diff, entry.mode, arena_->idx_to_id(map->idx()),
                                                 convert ? resolve_value_ : ValueResolver()));
  }
  return std::nullopt;
}

void DocState::revive_children(const ContainerDiff& diff, const std::unordered_set<ContainerIdx>& in_batch,
                               std::vector<ContainerDiffEntry>& recorded) {
  const auto* delta = diff.diff ? std::get_if<MapDelta>(&*diff.diff) : nullptr;
  if (delta == nullptr) return;
  // A child set into the map may already hold content (a checkout back to
  // it, or a container set again): it is reported whole, with its own
  // children, since no diff of this batch describes it.
  std::vector<ContainerIdx> pending;
  for (const auto& [key, entry] : *delta) {
    if (!entry || !entry->value) continue;
    const auto* child = entry->value->get<ContainerID>();
    if (child == nullptr) continue;
    const auto idx = arena_->register_child_container(*child, diff.idx);
    if (!idx) throw InternalFault("a child container of a diff should register: " + idx.error().display());
    if (!in_batch.contains(*idx)) pending.push_back(*idx);
  }
  std::unordered_set<ContainerIdx> seen;
  while (recording_ && !pending.empty()) {
    const ContainerIdx idx = pending.back();
    pending.pop_back();
    if (!seen.insert(idx).second) continue;
    ContainerWrapper* wrapper = store_.inner().get_mut(idx);
    if (wrapper == nullptr || !wrapper->matches(idx) || !wrapper->state()) continue;
    ContainerState& state = wrapper->state_mut();
    if (container_state_is_empty(state) || state.kind() == ContainerStateKind::Unknown) continue;
    if (const MapState* map = state.map()) {
      map->entries().for_each([&](const InternalString&, const MapValue& value) {
        if (!value.value) return;
        if (const auto* grandchild = value.value->get<ContainerID>()) {
          if (auto child_idx = arena_->register_child_container(*grandchild, idx)) pending.push_back(*child_idx);
        }
      });
    }
    recorded.push_back(ContainerDiffEntry{idx, state_to_diff(state)});
  }
}

std::expected<void, SorvError> DocState::apply_diff(std::vector<ContainerDiff> diffs, Frontiers frontiers,
                                                    const InternalString& origin, TriggerKind trigger) {
  if (in_txn_) return std::unexpected(SorvError::transaction_error("apply_diff should not be called in a transaction"));
  pre_txn(origin, trigger);
  if (trigger == TriggerKind::Checkout) {
    dead_containers_cache_.clear();
  } else {
    clear_alive_dead_containers();
  }
  // Parents before children: by depth in the container tree, unknown
  // depths first (they are dropped below), equal depths in input order.
  // Each depth is read once.
  std::vector<std::pair<std::uint16_t, std::size_t>> order;
  order.reserve(diffs.size());
  for (std::size_t i = 0; i < diffs.size(); ++i) order.emplace_back(arena_->get_depth(diffs[i].idx), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_set<ContainerIdx> in_batch;
  for (const ContainerDiff& diff : diffs) in_batch.insert(diff.idx);

  std::vector<ContainerDiffEntry> recorded;
  for (const auto& [depth, i] : order) {
    ContainerDiff& entry = diffs[i];
    if (depth == 0) {
      const std::optional<ContainerID> id = arena_->idx_to_id(entry.idx);
      platform::log::warn(kApplyDiffLogTarget,
                          (id ? "Some(" + id->debug_string() + ")" : std::string("None")) +
                              " is not in arena. It could be a dangling container that was deleted before the "
                              "shallow start version.");
      continue;
    }
    ContainerState& state = store_.get_or_create_state_mut(entry.idx);
    if (!entry.diff) {
      // Brought in without ops of its own: shown whole while recording.
      if (recording_ && !container_state_is_empty(state)) {
        recorded.push_back(ContainerDiffEntry{entry.idx, state_to_diff(state)});
      }
      continue;
    }
    std::optional<EventDiff> event = apply_one_diff(state, entry, recording_);
    revive_children(entry, in_batch, recorded);
    if (recording_ && event && !event->is_empty()) recorded.push_back(ContainerDiffEntry{entry.idx, std::move(*event)});
  }
  frontiers_ = std::move(frontiers);
  if (recording_) record_diff(PendingDiffBatch{origin, trigger, std::move(recorded), frontiers_});
  return {};
}

}  // namespace velkor::docengine
