// Compact version vectors as peers send them. The first byte splits the
// rest into two inputs; each that decodes must encode to bytes that decode
// to the same entries, and the two versions must compare, merge and list
// what one has beyond the other consistently.
#include <algorithm>

#include "docengine/version/version_vector.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

std::optional<VersionVector> decoded(ByteView bytes) {
  auto vv = VersionVector::decode(bytes);
  if (!vv) {
    fuzz::require(vv.error().kind() == SorvError::Kind::DecodeVersionVectorError, "a refused vector says why");
    return std::nullopt;
  }
  // debug_string lists every entry as stored, zero and negative counters too.
  const auto again = VersionVector::decode(vv->encode());
  fuzz::require(again.has_value() && again->debug_string() == vv->debug_string(), "compact form round trip");
  return std::move(*vv);
}

std::partial_ordering reversed(std::partial_ordering order) {
  if (order == std::partial_ordering::less) return std::partial_ordering::greater;
  if (order == std::partial_ordering::greater) return std::partial_ordering::less;
  return order;
}

bool at_least(const VersionVector& a, const VersionVector& b) {
  const auto order = a.partial_cmp(b);
  return order == std::partial_ordering::greater || order == std::partial_ordering::equivalent;
}

void compare(const VersionVector& a, const VersionVector& b) {
  const auto order = a.partial_cmp(b);
  fuzz::require(b.partial_cmp(a) == reversed(order), "comparison is antisymmetric");
  fuzz::require((order == std::partial_ordering::equivalent) == (a == b), "equivalent means equal");
  fuzz::require(a.iter_ahead(b).empty() == at_least(b, a), "nothing ahead exactly when the other covers it");
  for (const IdSpan& span : a.iter_ahead(b)) {
    fuzz::require(span.counter.start < span.counter.end && span.counter.start >= 0, "spans ahead are not empty");
  }
  VersionVector merged = a;
  merged.merge(b);
  fuzz::require(at_least(merged, a) && at_least(merged, b), "a merge covers both versions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest = fuzz::input_bytes(data + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], rest.size());
  const auto first = decoded(rest);
  const auto second = decoded(rest.subspan(split));
  if (first && second) compare(*first, *second);
  return 0;
}
