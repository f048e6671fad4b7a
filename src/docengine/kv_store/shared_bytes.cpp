/*
 * Joins two byte views into one freshly allocated shared block, or returns an empty slice without
 * allocating when both are empty.
 */
#include "docengine/kv_store/shared_bytes.h"

#include <limits>
#include <memory>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

BytesSlice concat_slice(ByteView a, ByteView b) {
  const std::size_t len = a.size() + b.size();
  fault_unless(len <= std::numeric_limits<std::uint32_t>::max(), "byte string past 4 GiB");
  if (len == 0) return {};
  auto block = std::make_shared<ByteBlock>(static_cast<std::uint32_t>(len));
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!a.empty()) std::memcpy(block->data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(block->data() + a.size(), b.data(), b.size());
  return BytesSlice(std::move(block), 0, static_cast<std::uint32_t>(len));
}

}  // namespace velkor::docengine
