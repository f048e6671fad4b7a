// A version as "how many ops of each peer": peer to exclusive end counter.
// A plain value; not synchronised (the operation log guards it).
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

struct VersionVectorDiff;

// A missing peer and a counter of 0 or below both mean "no op of that peer",
// so {A: 0} and {} name the same version.
class VersionVector {
 public:
  using Map = std::unordered_map<PeerID, Counter>;

  VersionVector() = default;
  VersionVector(std::initializer_list<Map::value_type> entries) : map_(entries) {}

  void insert(PeerID peer, Counter end) { map_[peer] = end; }
  // Sets the peer's end to `end` where it ends before it, with one lookup.
  // REQUIRES: end > 0 (a missing peer then always takes it).
  void raise(PeerID peer, Counter end) {
    const auto [it, added] = map_.try_emplace(peer, end);
    if (!added && it->second < end) it->second = end;
  }
  // The peer's stored end, added as 0 when missing. The reference stays
  // valid until the version is replaced, cleared or destroyed.
  Counter& entry(PeerID peer) { return map_[peer]; }
  // Empties the version, keeping its storage for reuse.
  void clear() { map_.clear(); }
  // The stored value (possibly <= 0), or 0 when the peer is missing.
  Counter get(PeerID peer) const;
  // Raises this version to include `other`; entries of `other` <= 0 are skipped.
  void merge(const VersionVector& other);
  // Less, equivalent, greater, or unordered for concurrent versions.
  std::partial_ordering partial_cmp(const VersionVector& other) const;
  // One span per peer where this version has ops that `other` lacks.
  std::vector<IdSpan> iter_ahead(const VersionVector& other) const;
  // The spans only this version holds (left) and only `other` holds (right);
  // counters <= 0 count as 0.
  VersionVectorDiff diff(const VersionVector& other) const;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  // The compact form: entry count, then (peer, zigzag counter) per entry in
  // map order, all unsigned LEB128.
  Bytes encode() const;
  // DecodeVersionVectorError on malformed input; a later entry for a peer
  // replaces an earlier one; bytes after the last entry are ignored.
  static std::expected<VersionVector, SorvError> decode(ByteView bytes);

  // "VersionVector({1: 3, 2: 5})", peers ascending.
  std::string debug_string() const;

  friend bool operator==(const VersionVector& a, const VersionVector& b);

 private:
  Map map_;
};

}  // namespace velkor::docengine

namespace velkor::docengine {

// Per peer one counter span (end exclusive).
using IdSpanVector = std::unordered_map<PeerID, CounterSpan>;

struct VersionVectorDiff {
  IdSpanVector left;
  IdSpanVector right;
};

}  // namespace velkor::docengine
