/*
 * Finds the keys of a map that changed, by one of two routes that the mode picks. In the additive
 * modes apply_change folds the fed writes into changed_, and calculate_diff gives that result
 * away. In the other modes the history cache supplies the whole map at both versions, and the two
 * are compared key by key.
 */
#include "docengine/diff_calc/map_diff_calc.h"

#include <memory>
#include <unordered_map>

#include "docengine/dag/op_log.h"
#include "docengine/history_cache/history_cache.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

void MapDiffCalculator::apply_change(const OpInChange& op) {
  if (mode_ == DiffMode::Checkout) return;
  const MapSet* set = op.operation.content.map();
  if (set == nullptr) throw InternalFault("a map holds an op that is no map set");
  MapValue incoming{set->value, op.lamport, op.peer};
  auto [it, inserted] = changed_.try_emplace(set->key, incoming);
  if (inserted) return;
  // The held write stays only when it is strictly later than the incoming one: held at Lamport 7
  // it survives a write at 5 and gives way to one at 9.
  if (it->second.has_value() && !it->second->is_before_or_equal(incoming)) return;
  it->second = std::move(incoming);
}

std::pair<InternalDiff, DiffMode> MapDiffCalculator::calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                                    const DiffCalcVersionInfo& info,
                                                                    const OnNewContainer& on_new_container) {
  if (mode_ == DiffMode::ImportGreaterUpdates || mode_ == DiffMode::Linear) {
    const DiffMode mode = mode_;
    // Until start_tracking is called again, further calls answer from the history cache.
    mode_ = DiffMode::Checkout;
    return {std::exchange(changed_, {}), mode};
  }
  // The document's cache is the op log's change hook; an op log without one
  // (a bare log in a tool or test) gets a cache filled for this question.
  std::shared_ptr<HistoryCache> cache = std::dynamic_pointer_cast<HistoryCache>(oplog.change_hook());
  if (cache == nullptr) cache = std::make_shared<HistoryCache>();
  auto parts = cache->lock();
  HistoryCache::ensure_history_caches(*parts, oplog, true);
  std::unordered_map<InternalString, MapValue> before = HistoryCache::map_state_at(*parts, oplog, idx, info.from_vv);
  std::unordered_map<InternalString, MapValue> after = HistoryCache::map_state_at(*parts, oplog, idx, info.to_vv);
  MapDelta out;
  for (auto& [key, old_value] : before) {
    auto found = after.find(key);
    if (found == after.end()) {
      out.emplace(key, std::nullopt);
      continue;
    }
    MapValue next = std::move(found->second);
    // Erasing each matched key leaves in `after` only the keys the old version lacked, which the
    // loop below reports as new.
    after.erase(found);
    if (!old_value.value && !next.value) continue;
    // Only values are compared, so a key rewritten with an equal value is not reported.
    if (old_value.value && next.value && *old_value.value == *next.value) continue;
    out.emplace(key, std::move(next));
  }
  for (auto& [key, next] : after) out.emplace(key, std::move(next));
  if (on_new_container) {
    for (const auto& [key, value] : out) {
      if (!value || !value->value) continue;
      if (const auto* child = value->value->get<ContainerID>()) on_new_container(*child);
    }
  }
  return {std::move(out), DiffMode::Checkout};
}

}  // namespace velkor::docengine
