/*
 * Keeps peer end counters in a shared map that is replaced, not changed, on a write, so other
 * copies keep seeing their old entries. A null map and an empty one mean the same.
 */
#include "docengine/change_store/persistent_version_vector.h"

namespace velkor::docengine {

PersistentVersionVector PersistentVersionVector::from_vv(const VersionVector& vv) {
  PersistentVersionVector out;
  if (!vv.empty()) out.map_ = std::make_shared<const Map>(vv.begin(), vv.end());
  return out;
}

VersionVector PersistentVersionVector::to_vv() const {
  VersionVector out;
  for (const auto& [peer, end] : entries()) out.insert(peer, end);
  return out;
}

std::optional<Counter> PersistentVersionVector::get(PeerID peer) const {
  if (!map_) return std::nullopt;
  const auto it = map_->find(peer);
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

void PersistentVersionVector::insert(PeerID peer, Counter end) {
  // Copies the whole map on each call, even when nobody shares it.
  auto copy = map_ ? std::make_shared<Map>(*map_) : std::make_shared<Map>();
  (*copy)[peer] = end;
  map_ = std::move(copy);
}

void PersistentVersionVector::merge(const PersistentVersionVector& other) {
  if (other.empty() || map_ == other.map_) return;
  // Made only when the first entry raises something, so a merge that adds nothing keeps sharing
  // the map. Own 5 against 7 copies, 7 against 5 does not.
  std::shared_ptr<Map> copy;
  for (const auto& [peer, end] : other.entries()) {
    if (end <= 0) continue;
    const std::optional<Counter> own = get(peer);
    if (own && *own >= end) continue;
    if (!copy) copy = map_ ? std::make_shared<Map>(*map_) : std::make_shared<Map>();
    (*copy)[peer] = end;
  }
  if (copy) map_ = std::move(copy);
}

void merge_persistent(VersionVector& vv, const PersistentVersionVector& other) {
  for (const auto& [peer, end] : other.entries()) {
    if (end > 0 && vv.get(peer) < end) vv.insert(peer, end);
  }
}

const PersistentVersionVector::Map& PersistentVersionVector::entries() const {
  static const Map kEmpty;
  return map_ ? *map_ : kEmpty;
}

bool operator==(const PersistentVersionVector& a, const PersistentVersionVector& b) {
  // Sharing one map proves equality without comparing entries.
  return a.map_ == b.map_ || a.entries() == b.entries();
}

}  // namespace velkor::docengine
