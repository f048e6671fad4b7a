// Writes a sorted table from entries arriving in ascending key order and
// from whole blocks of an older table. One builder per export; one thread.
#pragma once

#include <cstddef>
#include <vector>

#include "docengine/kv_store/block.h"
#include "docengine/kv_store/sstable.h"

namespace velkor::docengine {

class SsTableBuilder {
 public:
  // The output starts with the magic and the schema version, so the first
  // block lands at offset 5; `capacity` pre-sizes the output.
  SsTableBuilder(std::size_t block_size, CompressionType compression_type, bool should_encode_none,
                 std::size_t capacity = kTableHeaderLen);

  // Empty keys are dropped, and empty values unless should_encode_none.
  // REQUIRES: keys strictly ascending across add and add_block.
  void add(ByteView key, ByteView value);
  // A block of another table: merged into the block being filled when small,
  // otherwise written whole (its stored bytes reused when the compression
  // matches).
  void add_block(const BlockPtr& block);
  // Closes the block being filled, if it has entries.
  void finish_block();
  // No finished block and nothing in the block being filled.
  bool is_empty() const { return metas_.empty() && block_builder_.is_empty(); }

 private:
  friend SsTable finish_sstable(SsTableBuilder&& builder);
  // REQUIRES: the block builder is empty.
  void push_block(const Block& block);

  BlockBuilder block_builder_;
  Bytes output_;
  std::vector<BlockMeta> metas_;
  Bytes current_first_key_;
  Bytes current_last_key_;
  std::size_t block_size_;
  CompressionType compression_type_;
  bool should_encode_none_;
};

// Closes the last block, writes the meta block and its checksum, and returns
// the table over the finished bytes (its cache empty).
SsTable finish_sstable(SsTableBuilder&& builder);

}  // namespace velkor::docengine
