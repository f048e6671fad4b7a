// Version vectors through the engine's codec and partial order.
#include "datastore/engine_versions.h"

#include <algorithm>
#include <compare>

namespace velkor::datastore {

// Version vectors cross the bridge in the engine's own encoding, and the three tests build on its
// partial order and per-peer counters, straddles being made of the other two.
Bytes encode_version(const docengine::VersionVector& version) { return version.encode(); }

std::expected<docengine::VersionVector, DataError> decode_version(ByteView encoded) {
  auto decoded = docengine::VersionVector::decode(encoded);
  if (!decoded) return std::unexpected(DataError(DataError::Corrupt{decoded.error().display()}));
  return std::move(*decoded);
}

bool covers(const docengine::VersionVector& a, const docengine::VersionVector& b) {
  const std::partial_ordering order = a.partial_cmp(b);
  return order == std::partial_ordering::equivalent || order == std::partial_ordering::greater;
}

bool overlap(const docengine::VersionVector& a, const docengine::VersionVector& b) {
  return std::ranges::any_of(a, [&](const auto& entry) { return entry.second > 0 && b.get(entry.first) > 0; });
}

bool straddles(const docengine::VersionVector& floor, const docengine::VersionVector& version) {
  // With floor {A:3}, version {A:3, B:2} straddles; {A:2} does not, being covered, and {B:2} does
  // not, sharing no peer.
  return !covers(floor, version) && overlap(floor, version);
}

}  // namespace velkor::datastore
