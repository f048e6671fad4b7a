// The double-ended iterator that a key-value store scan returns: entries in
// ascending key order from the front, descending from the back, each end
// stopping where the other has been. Owned by one user, used under the
// store's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "docengine/kv_store/block_iter.h"

namespace velkor::docengine {

class KvIterator {
 public:
  virtual ~KvIterator() = default;

  virtual std::optional<KvEntry> next() = 0;
  virtual std::optional<KvEntry> next_back() = 0;

  // Nothing is known ahead: lower bound 0, no upper bound.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }
  // Takes up to n entries from the front; answers how many steps were left
  // undone when the entries ran out (0 when all were taken).
  std::size_t advance_by(std::size_t n);
  // The entry after skipping n from the front (nth(0) is next()).
  std::optional<KvEntry> nth(std::size_t n);
  std::size_t advance_back_by(std::size_t n);
  std::optional<KvEntry> nth_back(std::size_t n);
};

}  // namespace velkor::docengine
