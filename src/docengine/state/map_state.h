// The live state of one map container: the winning write of every key ever
// written (tombstones included) and an index from held child containers to
// their keys. Not thread-safe: used under the document-state lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_value.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/oplog/op.h"
#include "docengine/state/event_diff.h"

namespace velkor::docengine {

// One key's winning write; an absent value is a deletion (a tombstone).
struct MapValue {
  std::optional<SorvValue> value;
  Lamport lamp = 0;
  PeerID peer = 0;

  // (lamp, peer) order: the greater record is the later write.
  bool is_before_or_equal(const MapValue& other) const {
    return lamp != other.lamp ? lamp < other.lamp : peer <= other.peer;
  }
  friend bool operator==(const MapValue&, const MapValue&) = default;
  // "MapValue { value: Some(I64(1)), lamp: 3, peer: 7 }".
  std::string debug_string() const;
};

// Per key: the write winning at the target version, or none when the key
// has no entry there (only a checkout produces none).
using MapDelta = std::map<InternalString, std::optional<MapValue>>;

// The two-form maps of a map state: a vector for up to kSmallMapEntries
// entries, a tree or hash map from the fifth on.
inline constexpr std::size_t kSmallMapEntries = 4;

// Key order always; binary search in the small form.
class CompactOrderedMap {
 public:
  using Entry = std::pair<InternalString, MapValue>;

  const MapValue* get(const InternalString& key) const;
  // The previous value of the key, if any.
  std::optional<MapValue> insert(const InternalString& key, MapValue value);
  std::optional<MapValue> remove(const InternalString& key);
  std::size_t size() const { return is_large() ? large_.size() : small_.size(); }
  bool empty() const { return size() == 0; }
  bool is_large() const { return large_form_; }
  // f(key, value) in key order.
  template <typename F>
  void for_each(F&& f) const {
    if (large_form_) {
      for (const auto& [key, value] : large_) f(key, value);
    } else {
      for (const auto& [key, value] : small_) f(key, value);
    }
  }

 private:
  std::vector<Entry> small_;
  std::map<InternalString, MapValue> large_;
  bool large_form_ = false;
};

// No order; linear search in the small form, a removal moves the last entry
// into the freed slot.
class CompactHashMap {
 public:
  const InternalString* get(const ContainerID& id) const;
  void insert(const ContainerID& id, InternalString key);
  void remove(const ContainerID& id);
  std::size_t size() const { return large_form_ ? large_.size() : small_.size(); }
  bool is_large() const { return large_form_; }

 private:
  std::vector<std::pair<ContainerID, InternalString>> small_;
  std::unordered_map<ContainerID, InternalString> large_;
  bool large_form_ = false;
};

class MapState {
 public:
  explicit MapState(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  std::uint64_t size() const { return size_; }
  // Empty only without any entry, tombstones included.
  bool is_empty() const { return map_.empty(); }
  const CompactOrderedMap& entries() const { return map_; }

  std::optional<MapValue> insert(const InternalString& key, MapValue value);
  std::optional<MapValue> remove(const InternalString& key);
  const MapValue* get(const InternalString& key) const { return map_.get(key); }
  const InternalString* get_child_key(const ContainerID& child) const { return child_container_to_key_.get(child); }

  // A local write always wins. Returns the container the key held before,
  // when it held one (a deleted child).
  // REQUIRES: `op` is a map set (else InternalFault).
  std::optional<ContainerID> apply_local_op(const OpContent& op, IdFull id);
  // Applies a diff by `mode` and reports what changed; a marker of this map
  // (`self_id`, when the arena knows it) is reported as its child.
  // REQUIRES: an absent entry only under Checkout.
  MapEventDiff apply_diff_and_convert(const MapDelta& delta, DiffMode mode, const std::optional<ContainerID>& self_id);
  // The whole map as one diff, tombstones as entries without value.
  MapEventDiff to_diff(const std::optional<ContainerID>& self_id) const;
  // Key text -> value, tombstones skipped; child containers stay ids.
  SorvValue get_value() const;

 private:
  CompactOrderedMap map_;
  CompactHashMap child_container_to_key_;
  std::uint64_t size_ = 0;
  ContainerIdx idx_;
};

// The value an event reports for a map entry: a mergeable-child marker for
// this map and key becomes the child's container value.
SorvValue resolve_mergeable_marker(const std::optional<ContainerID>& map_id, const InternalString& key,
                                   SorvValue value);

}  // namespace velkor::docengine
