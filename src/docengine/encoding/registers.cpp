/*
 * Hashes a fractional index by its bytes, so equal byte strings hash alike as lookups require.
 */
#include "docengine/encoding/registers.h"

#include "docengine/common/fx_hash.h"

namespace velkor::docengine {

std::size_t FractionalIndexHash::operator()(const FractionalIndex& f) const noexcept {
  return static_cast<std::size_t>(text_hash(as_text(f.bytes())));
}

}  // namespace velkor::docengine
