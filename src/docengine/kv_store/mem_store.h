// MemKvStore: pending writes in an ordered map over immutable sorted tables
// (oldest first); exports its live content as one table, which also compacts
// it. Not thread-safe: shared through a KvStoreHandle and used under its lock.
#pragma once

#include <cstddef>
#include <vector>

#include "docengine/kv_store/compress.h"
#include "docengine/kv_store/kv_store.h"
#include "docengine/kv_store/merge_iter.h"
#include "docengine/kv_store/sstable.h"

namespace velkor::docengine {

class SsTableBuilder;

class MemKvStore final : public KvStore {
 public:
  // Every store of the engine uses 4096, LZ4 and false.
  MemKvStore(std::size_t block_size, CompressionType compression_type, bool should_encode_none);

  std::string debug_string() const override;
  std::optional<BytesSlice> get(ByteView key) const override;
  void set(ByteView key, BytesSlice value) override;
  bool compare_and_swap(ByteView key, std::optional<BytesSlice> expected, BytesSlice value) override;
  std::optional<BytesSlice> remove(ByteView key) override;
  bool contains_key(ByteView key) const override;
  std::unique_ptr<KvIterator> scan(const KeyBound& start, const KeyBound& end) const override;
  std::size_t len() const override;
  bool is_empty() const override { return len() == 0; }
  std::size_t size() const override;
  BytesSlice export_all() override;
  std::expected<void, std::string> import_all(BytesSlice bytes) override;
  std::expected<void, std::string> import_all_unchecked(BytesSlice bytes) override;
  KvStoreHandle clone_store() const override;

 private:
  std::expected<void, std::string> import_table(BytesSlice bytes, bool verify_block_checksums);
  // Rewrites the single table with the pending writes merged in, keeping
  // the stored bytes of every block no pending key falls into.
  void export_with_encoded_block(SsTableBuilder& builder);

  MemTable mem_table_;
  std::vector<SsTable> ss_table_;  // oldest first
  std::size_t block_size_;
  CompressionType compression_type_;
  bool should_encode_none_;
};

}  // namespace velkor::docengine
