#include "docengine/diff_calc/map_diff_calc.h"

#include "docengine/dag/op_log.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

void MapDiffCalculator::apply_change(const Op& op, PeerID peer, Lamport lamport) {
  if (mode_ == DiffMode::Checkout) return;
  const MapSet* set = op.content.map();
  if (set == nullptr) throw InternalFault("a map holds an op that is no map set");
  MapValue incoming{set->value, lamport, peer};
  auto [it, inserted] = changed_.try_emplace(set->key, incoming);
  if (inserted) return;
  if (it->second.has_value() && !it->second->is_before_or_equal(incoming)) return;
  it->second = std::move(incoming);
}

std::pair<MapDelta, DiffMode> MapDiffCalculator::calculate_diff(
    const OpLog& oplog, HistoryCache& cache, ContainerIdx idx, const VersionVector& from, const VersionVector& to,
    const std::function<void(const ContainerID&)>& on_new_container) {
  if (mode_ == DiffMode::ImportGreaterUpdates || mode_ == DiffMode::Linear) {
    const DiffMode mode = mode_;
    mode_ = DiffMode::Checkout;
    return {std::exchange(changed_, {}), mode};
  }
  auto parts = cache.lock();
  HistoryCache::ensure_history_caches(*parts, oplog, true);
  std::unordered_map<InternalString, MapValue> before = HistoryCache::map_state_at(*parts, oplog, idx, from);
  std::unordered_map<InternalString, MapValue> after = HistoryCache::map_state_at(*parts, oplog, idx, to);
  MapDelta out;
  for (auto& [key, old_value] : before) {
    auto found = after.find(key);
    if (found == after.end()) {
      out.emplace(key, std::nullopt);
      continue;
    }
    MapValue next = std::move(found->second);
    after.erase(found);
    if (!old_value.value && !next.value) continue;
    if (old_value.value && next.value && *old_value.value == *next.value) continue;
    out.emplace(key, std::move(next));
  }
  for (auto& [key, next] : after) out.emplace(key, std::move(next));
  for (const auto& [key, value] : out) {
    if (value && value->value) {
      if (const auto* child = value->value->get<ContainerID>(); child != nullptr && on_new_container) {
        on_new_container(*child);
      }
    }
  }
  return {std::move(out), DiffMode::Checkout};
}

}  // namespace velkor::docengine
