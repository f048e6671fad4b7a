// Key order and exact-size shared byte strings for the key-value store.
// Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <cstring>

#include "docengine/common/bytes_slice.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// Byte-wise order: unsigned bytes, a prefix before the longer key.
inline std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// Ordered-map comparator over shared keys that also accepts plain views.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return compare_bytes(a, b) < 0; }
  bool operator()(const BytesSlice& a, const BytesSlice& b) const { return compare_bytes(a.bytes(), b.bytes()) < 0; }
  bool operator()(const BytesSlice& a, ByteView b) const { return compare_bytes(a.bytes(), b) < 0; }
  bool operator()(ByteView a, const BytesSlice& b) const { return compare_bytes(a, b.bytes()) < 0; }
};

// A new buffer of exactly |a| + |b| bytes holding a then b.
// Throws InternalFault past 4 GiB, which no slice can address.
BytesSlice concat_slice(ByteView a, ByteView b = {});

}  // namespace velkor::docengine
