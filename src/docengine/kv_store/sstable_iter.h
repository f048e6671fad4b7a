// Double-ended range iterator over one sorted table: a block cursor at each
// end, merged into one once both ends reach the same block, so no entry is
// yielded twice. Owned by one user; the table must outlive it.
#pragma once

#include <cstddef>
#include <optional>

#include "docengine/kv_store/block_iter.h"
#include "docengine/kv_store/key_bound.h"
#include "docengine/kv_store/sstable.h"

namespace velkor::docengine {

class SsTableIter {
 public:
  // REQUIRES: start not after end.
  static SsTableIter new_scan(const SsTable& table, const KeyBound& start, const KeyBound& end);

  // Ascending from the front (key in a new buffer, value sharing the block).
  std::optional<KvEntry> next();
  // Descending from the back.
  std::optional<KvEntry> next_back();
  // The key under each cursor, none when that end is not valid.
  std::optional<BytesSlice> front_key() const;
  std::optional<BytesSlice> back_key() const;
  // An end that is not valid can still move to another block.
  bool has_more_blocks() const { return front_block_ < back_block_; }
  // The block under the front cursor; null once the front has passed the back.
  BlockPtr front_block() const;
  // Drops the rest of the front block and moves the front to the next block.
  void next_block();

 private:
  explicit SsTableIter(const SsTable& table) : table_(&table) {}

  BlockIter& front_iter() { return *iter_; }
  const BlockIter& front_iter() const { return *iter_; }
  BlockIter& back_iter() { return back_iter_ ? *back_iter_ : *iter_; }
  const BlockIter& back_iter() const { return back_iter_ ? *back_iter_ : *iter_; }
  BlockIter open(std::ptrdiff_t block) const;
  void advance_front();
  void advance_back();
  // After the front moved to a new block: share the back's iterator when
  // both are in one block, else open the block and skip to a valid entry.
  void enter_front_block();

  const SsTable* table_;
  std::optional<BlockIter> iter_;       // the front, or the only one
  std::optional<BlockIter> back_iter_;  // present while the ends are in different blocks
  std::ptrdiff_t front_block_ = 0;
  std::ptrdiff_t back_block_ = -1;
};

}  // namespace velkor::docengine
