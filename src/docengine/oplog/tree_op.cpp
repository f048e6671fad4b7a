/*
 * Orders sibling positions by their first differing byte, taken as unsigned, and by length when
 * there is none, so {1, 2} sorts before {1, 2, 0}.
 */
#include "docengine/oplog/tree_op.h"

#include <algorithm>
#include <cstring>

namespace velkor::docengine {

std::strong_ordering operator<=>(const FractionalIndex& a, const FractionalIndex& b) {
  const Bytes& x = *a.bytes_;
  const Bytes& y = *b.bytes_;
  const std::size_t common = std::min(x.size(), y.size());
  // An empty buffer may give a null data pointer, which memcmp must not receive even for length 0.
  const int c = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return x.size() <=> y.size();
}

}  // namespace velkor::docengine
