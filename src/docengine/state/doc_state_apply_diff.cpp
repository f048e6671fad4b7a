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
  if (const MapState* map = state.map()) return map->to_diff(arena_->idx_to_id(map->idx()));
  if (const ListState* list = state.list()) return list->to_diff(ValueConverter());
  if (const TreeState* tree = state.tree()) return tree->to_diff();
  if (const MovableListState* movable = state.movable_list()) return movable->to_diff(ValueConverter());
  return UnknownEventDiff{};
}

std::optional<EventDiff> DocState::apply_one_diff(ContainerState& state, ContainerDiff& entry, bool convert) {
  if (!entry.diff) return std::nullopt;
  if (auto* text = std::get_if<RawTextDeltaRope>(&*entry.diff)) {
    RichtextState* richtext = state.richtext();
    if (richtext == nullptr) throw InternalFault("a text diff for a container without text state");
    if (text->is_empty()) return std::nullopt;
    if (!convert) {
      // Nothing reads a text diff once applied: the state may take its text.
      richtext->apply_diff(std::move(*text));
      return std::nullopt;
    }
    return EventDiff(richtext->apply_diff_and_convert(*text));
  }
  if (const auto* counter_diff = std::get_if<CounterDiff>(&*entry.diff)) {
    CounterState* counter = state.counter();
    if (counter == nullptr) throw InternalFault("a counter diff for a container without counter state");
    counter->add(counter_diff->delta);
    return EventDiff(CounterEventDiff{counter_diff->delta.rounded()});
  }
  if (const auto* delta = std::get_if<MapDelta>(&*entry.diff)) {
    MapState* map = state.map();
    if (map == nullptr) throw InternalFault("a map diff for a container without map state");
    // Container values stay values until the events are handed out (see
    // take_events); without recording the event is built and dropped.
    return EventDiff(map->apply_diff_and_convert(*delta, entry.mode, arena_->idx_to_id(map->idx())));
  }
  if (const auto* seq = std::get_if<SeqDelta>(&*entry.diff)) {
    ListState* list = state.list();
    if (list == nullptr) throw InternalFault("a list diff for a container without list state");
    if (!convert) {
      list->apply_diff(*seq, *arena_);
      return std::nullopt;
    }
    return EventDiff(list->apply_diff_and_convert(*seq, *arena_, ValueConverter()));
  }
  if (const auto* moves = std::get_if<MovableListInnerDelta>(&*entry.diff)) {
    MovableListState* movable = state.movable_list();
    if (movable == nullptr) throw InternalFault("a movable list diff for a container without its state");
    EventDiff event(movable->apply_diff_and_convert(*moves, ValueConverter(), entry.mode, convert));
    if (!convert) return std::nullopt;
    return event;
  }
  if (const auto* tree_delta = std::get_if<TreeDelta>(&*entry.diff)) {
    TreeState* tree = state.tree();
    if (tree == nullptr) throw InternalFault("a tree diff for a container without tree state");
    if (!convert) {
      tree->apply_diff(tree_delta->diff, entry.mode);
      return std::nullopt;
    }
    return EventDiff(tree->apply_diff_and_convert(tree_delta->diff, entry.mode));
  }
  return std::nullopt;
}

void DocState::revive_children(const ContainerDiff& diff, const std::unordered_set<ContainerIdx>& in_batch,
                               std::vector<ContainerDiffEntry>& recorded) {
  // A child set into the map, or the metadata map of a tree node that comes
  // into being, may already hold content (a checkout back to it, or a
  // container set again): it is reported whole, with its own children,
  // since no diff of this batch describes it.
  if (!diff.diff) return;
  std::vector<ContainerIdx> pending;
  const auto register_child = [&](const ContainerID& child) {
    const auto idx = arena_->register_child_container(child, diff.idx);
    if (!idx) throw InternalFault("a child container of a diff should register: " + idx.error().display());
    if (!in_batch.contains(*idx)) pending.push_back(*idx);
  };
  if (const auto* tree_delta = std::get_if<TreeDelta>(&*diff.diff)) {
    for (const TreeDeltaItem& item : tree_delta->diff) {
      if (item.action.kind == TreeDeltaAction::Kind::Create) register_child(tree_node_meta_container(item.target));
    }
  }
  const auto* delta = std::get_if<MapDelta>(&*diff.diff);
  if (delta == nullptr && pending.empty()) return;
  if (delta != nullptr) {
    for (const auto& [key, entry] : *delta) {
      if (!entry || !entry->value) continue;
      // Roots and mergeable children have their own places.
      const auto* child = entry->value->get<ContainerID>();
      if (child != nullptr && child->is_normal()) register_child(*child);
    }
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
        if (const auto* grandchild = value.value->get<ContainerID>(); grandchild && grandchild->is_normal()) {
          if (auto child_idx = arena_->register_child_container(*grandchild, idx)) pending.push_back(*child_idx);
        }
      });
    }
    recorded.push_back(ContainerDiffEntry{idx, state_to_diff(state)});
  }
}

std::expected<void, SorvError> DocState::check_list_diffs(const std::vector<ContainerDiff>& diffs) {
  for (const ContainerDiff& diff : diffs) {
    const auto* seq = diff.diff ? std::get_if<SeqDelta>(&*diff.diff) : nullptr;
    if (seq == nullptr) continue;
    ContainerState& state = store_.get_or_create_state_mut(diff.idx);
    const ListState* list = state.list();
    if (list == nullptr) throw InternalFault("a list diff for a container without list state");
    if (auto checked = list->check_diff(*seq); !checked) return checked;
  }
  return {};
}

std::expected<void, SorvError> DocState::apply_diff(std::vector<ContainerDiff> diffs, Frontiers frontiers,
                                                    const InternalString& origin, TriggerKind trigger) {
  if (in_txn_) return std::unexpected(SorvError::transaction_error("apply_diff should not be called in a transaction"));
  // A list diff that does not fit its list is refused before anything changes.
  if (auto checked = check_list_diffs(diffs); !checked) return checked;
  pre_txn(origin, trigger);
  if (trigger == TriggerKind::Checkout) {
    dead_containers_cache_.clear();
  } else {
    clear_alive_dead_containers();
  }
  // Parents before children: by depth in the container tree, unknown
  // depths first, equal depths in input order. Each depth is read once.
  std::vector<std::pair<std::uint16_t, ContainerDiff>> ordered;
  ordered.reserve(diffs.size());
  std::unordered_set<ContainerIdx> in_batch;
  for (ContainerDiff& entry : diffs) {
    in_batch.insert(entry.idx);
    ordered.emplace_back(arena_->get_depth(entry.idx), std::move(entry));
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ContainerDiffEntry> recorded;
  for (auto& [depth, entry] : ordered) {
    if (depth == 0) {
      const std::optional<ContainerID> id = arena_->idx_to_id(entry.idx);
      platform::log::warn(kApplyDiffLogTarget,
                          (id ? "Some(" + id->debug_string() + ")" : std::string("None")) +
                              " is not in arena. It could be a dangling container that was deleted before the "
                              "shallow start version.");
      continue;
    }
    // Without recording a container with no diff of its own has nothing
    // to apply.
    if (!entry.diff && !(recording_ && entry.brought_in)) continue;
    ContainerState& state = store_.get_or_create_state_mut(entry.idx);
    std::optional<EventDiff> event = apply_one_diff(state, entry, recording_);
    revive_children(entry, in_batch, recorded);
    if (!recording_) continue;
    // A container another diff brought in is new to the reader: all of it.
    if (entry.brought_in) event = state_to_diff(state);
    if (event && !event->is_empty()) recorded.push_back(ContainerDiffEntry{entry.idx, std::move(*event)});
  }
  frontiers_ = std::move(frontiers);
  if (recording_) record_diff(PendingDiffBatch{origin, trigger, std::move(recorded), frontiers_});
  return {};
}

}  // namespace velkor::docengine
