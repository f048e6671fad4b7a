// A sorted table held in memory: its bytes, the decoded meta block and a
// cache of decoded blocks; point lookups and the parser of table bytes.
// Immutable once built; safe to read from several threads (the cache locks).
//
// Table bytes, little-endian throughout:
//   0            "SORV", then schema version 0
//   5            the stored blocks, back to back, in key order
//   meta_offset  u32 block count N, then N meta entries:
//                  u32 block offset, u16 + first key, u8 flags (bit 7 large,
//                  bits 0-6 compression), normal blocks only u16 + last key
//                u32 xxHash32 of the N entries (seed: "SORV" as u32 LE)
//   length - 4   u32 meta_offset
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/sorv_error.h"
#include "docengine/kv_store/block.h"
#include "docengine/kv_store/block_cache.h"

namespace velkor::docengine {

inline constexpr std::uint8_t kSchemaVersion = 0;
inline constexpr std::size_t kTableHeaderLen = 5;
inline constexpr std::size_t kMaxTableBlocks = 10'000'000;
// The most one table's blocks may decode to in all: a small LZ4 frame can
// claim hundreds of times its size, and a parse decodes every block.
inline constexpr std::size_t kMaxTableDecodedBytes = 64 * 1024 * 1024;

struct BlockMeta {
  std::size_t offset = 0;
  bool is_large = false;
  CompressionType compression_type = CompressionType::None;  // as stored
  BytesSlice first_key;
  std::optional<BytesSlice> last_key;  // absent for a large block

  // BlockMeta { offset: .., is_large: .., compression_type: .., first_key: .., last_key: .. }
  std::string debug_string() const;
};

class SsTable {
 public:
  // REQUIRES: `meta` describes well-formed blocks of `data` ending at
  // `meta_offset` (a finished or parsed table).
  SsTable(BytesSlice data, std::vector<BlockMeta> meta, std::size_t meta_offset);
  SsTable(SsTable&&) noexcept = default;
  SsTable& operator=(SsTable&&) noexcept = default;

  // Shares the bytes and keys, copies the metas, starts an empty cache.
  SsTable clone() const;

  const BytesSlice& data() const { return data_; }
  const BytesSlice& first_key() const { return first_key_; }
  const BytesSlice& last_key() const { return last_key_; }
  const std::vector<BlockMeta>& meta() const { return meta_; }
  std::size_t meta_offset() const { return meta_offset_; }
  std::size_t block_count() const { return meta_.size(); }
  const BlockCache& block_cache() const { return *block_cache_; }

  // REQUIRES: index < block_count().
  BlockPtr read_block(std::size_t index) const;
  // The only block that can hold `key`.
  std::size_t block_index_for_start(ByteView key) const;
  // The last block that can hold keys <= `key`.
  std::size_t block_index_for_end(ByteView key) const;

  // The entry's value (possibly empty), or none.
  std::optional<BytesSlice> get(ByteView key) const;
  // Whether an entry with exactly this key exists, whatever its value.
  bool contains_key(ByteView key) const;

  // SsTable { data: .., first_key: .., last_key: .., meta: [..], meta_offset: .., block_cache: .. }
  std::string debug_string() const;

 private:
  friend std::expected<SsTable, SorvError> parse_sstable(const BytesSlice& bytes, bool verify_block_checksums,
                                                         std::size_t decode_budget);
  // The bytes [start, end) of block `index`.
  BytesSlice block_bytes(std::size_t index) const;
  std::optional<std::pair<BlockPtr, std::size_t>> find(ByteView key) const;

  BytesSlice data_;
  BytesSlice first_key_;
  BytesSlice last_key_;
  std::vector<BlockMeta> meta_;
  std::size_t meta_offset_ = 0;
  std::unique_ptr<BlockCache> block_cache_;
};

// Checks table bytes and turns them into a table that shares them. Every
// block is decoded and checked at once (entries, key order inside and across
// blocks, agreement with its meta keys), so a table that parses never fails
// later; `verify_block_checksums` adds the per-block checksum check. Blocks
// that would decode to more than `decode_budget` bytes in all are refused
// ("Invalid bytes" or the decompressor's limit error), and decoding stops
// there. The table starts with an empty cache: readers decode the blocks
// they visit.
std::expected<SsTable, SorvError> parse_sstable(const BytesSlice& bytes, bool verify_block_checksums,
                                                std::size_t decode_budget = kMaxTableDecodedBytes);

}  // namespace velkor::docengine
