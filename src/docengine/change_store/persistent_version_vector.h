// A version vector whose copies share one map until one of them is written
// (peer to exclusive end counter). Copies are a reference count; a write
// copies the map when it is shared. A value; not synchronised.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "docengine/common/engine_lock.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class PersistentVersionVector {
 public:
  using Map = std::map<PeerID, Counter>;

  PersistentVersionVector() = default;
  // Every entry, zero counters included.
  static PersistentVersionVector from_vv(const VersionVector& vv);
  VersionVector to_vv() const;

  std::optional<Counter> get(PeerID peer) const;
  void insert(PeerID peer, Counter end);
  // Raises this version to include `other` (positive entries only; a present
  // negative entry counts as 0).
  void merge(const PersistentVersionVector& other);
  std::size_t size() const { return map_ ? map_->size() : 0; }
  bool empty() const { return size() == 0; }
  // Entries in peer order.
  const Map& entries() const;

  friend bool operator==(const PersistentVersionVector& a, const PersistentVersionVector& b);

 private:
  std::shared_ptr<const Map> map_;  // null: no entries
};

// `VersionVector::merge_persistent`: raises `vv` to include every positive
// entry of `other`.
void merge_persistent(VersionVector& vv, const PersistentVersionVector& other);

// A copy of a version vector kept in a shared record, taken under its lock.
inline VersionVector copy_locked(SorvMutex<VersionVector>& cell) {
  auto guard = cell.lock();
  return *guard;
}

}  // namespace velkor::docengine
