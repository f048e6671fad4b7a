// The iterators of a store scan: over pending writes alone, or merged with
// the store's sorted tables (newest source wins per key, removed keys
// skipped unless asked). They read the store in place: used and released
// under the store's lock, while the store is not written.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "docengine/common/bytes_slice.h"
#include "docengine/kv_store/key_bound.h"
#include "docengine/kv_store/kv_iter.h"
#include "docengine/kv_store/shared_bytes.h"
#include "docengine/kv_store/sstable.h"
#include "docengine/kv_store/sstable_iter.h"

namespace velkor::docengine {

// Pending writes by key; an empty value is a removal.
using MemTable = std::map<BytesSlice, BytesSlice, BytesLess>;

// The entries of `table` within the bounds, as [first, last). An inverted
// range is empty.
struct MemRange {
  MemTable::const_iterator front;
  MemTable::const_iterator back;
};
MemRange mem_range(const MemTable& table, const KeyBound& start, const KeyBound& end);

class MemTableIter final : public KvIterator {
 public:
  explicit MemTableIter(MemRange range) : range_(range) {}
  std::optional<KvEntry> next() override;
  std::optional<KvEntry> next_back() override;

 private:
  MemRange range_;
};

class MergeIterator final : public KvIterator {
 public:
  // `tables` oldest first, as the store keeps them.
  MergeIterator(const MemTable& mem, const std::vector<SsTable>& tables, const KeyBound& start, const KeyBound& end,
                bool skip_empty);
  std::optional<KvEntry> next() override;
  std::optional<KvEntry> next_back() override;

 private:
  std::optional<KvEntry> take_mem_front();
  std::optional<KvEntry> take_mem_back();
  std::optional<KvEntry> merge_tables_front();
  std::optional<KvEntry> merge_tables_back();
  void drop_finished_iters();

  std::vector<SsTableIter> iters_;  // newest table first
  MemRange mem_;
  std::optional<KvEntry> mem_front_;
  std::optional<KvEntry> table_front_;
  std::optional<KvEntry> mem_back_;
  std::optional<KvEntry> table_back_;
  bool skip_empty_;
};

}  // namespace velkor::docengine
