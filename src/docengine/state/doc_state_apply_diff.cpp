// Applying diffs computed from the op log to the document's state.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "docengine/arena/shared_arena.h"
#include "docengine/container/richtext/richtext_state.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

constexpr std::string_view kApplyDiffLogTarget = "sorv_internal::state";

void apply_one(ContainerState& state, const InternalDiff& diff) {
  if (const auto* text = std::get_if<RawTextDeltaRope>(&diff)) {
    RichtextState* richtext = state.richtext();
    if (richtext == nullptr) throw InternalFault("a text diff for a container without text state");
    if (!text->is_empty()) richtext->apply_diff(*text);
  } else if (const auto* counter = std::get_if<CounterDiff>(&diff)) {
    CounterState* counter_state = state.counter();
    if (counter_state == nullptr) throw InternalFault("a counter diff for a container without counter state");
    counter_state->value += counter->delta;
  }
}

}  // namespace

std::expected<void, SorvError> DocState::apply_diff(std::vector<ContainerDiff> diffs, Frontiers frontiers) {
  if (in_txn_) return std::unexpected(SorvError::transaction_error("apply_diff should not be called in a transaction"));
  // Parents before children: by depth in the container tree, unknown
  // depths first, equal depths in input order. Each depth is read once.
  std::vector<std::pair<std::uint16_t, ContainerDiff>> ordered;
  ordered.reserve(diffs.size());
  for (ContainerDiff& entry : diffs) ordered.emplace_back(arena_->get_depth(entry.idx), std::move(entry));
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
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
    if (!entry.diff) continue;
    apply_one(store_.get_or_create_state_mut(entry.idx), *entry.diff);
  }
  frontiers_ = std::move(frontiers);
  return {};
}

}  // namespace velkor::docengine
