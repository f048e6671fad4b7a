/*
 * Builds the skipping operations on next and next_back alone, so skipped entries are consumed even
 * when nth or nth_back then finds nothing.
 */
#include "docengine/kv_store/kv_iter.h"

namespace velkor::docengine {

std::size_t KvIterator::advance_by(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // With 3 entries left, n = 5 fails at i = 3 and answers 2.
    if (!next()) return n - i;
  }
  return 0;
}

std::optional<KvEntry> KvIterator::nth(std::size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

std::size_t KvIterator::advance_back_by(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next_back()) return n - i;
  }
  return 0;
}

std::optional<KvEntry> KvIterator::nth_back(std::size_t n) {
  if (advance_back_by(n) != 0) return std::nullopt;
  return next_back();
}

}  // namespace velkor::docengine
