// Sorted-table blocks: the decoded block (normal or large), the builder that
// fills one block under its size limits, and the stored form of a block
// (payload, optional LZ4 frame, xxHash32 trailer). Blocks are immutable and
// shared between threads; a builder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/sorv_error.h"
#include "docengine/kv_store/compress.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// The table magic "SORV" read as a little-endian u32; it also seeds every
// checksum of a table.
inline constexpr std::uint32_t kTableChecksumSeed = 0x56524F53;
inline constexpr std::size_t kMaxBlockEntries = 65'535;
inline constexpr std::size_t kMaxEntryArea = 65'535;
// Entry area, one u16 offset per entry and the u16 count: nothing bigger can
// be the payload of a normal block.
inline constexpr std::size_t kMaxNormalPayload = kMaxEntryArea + 2 * kMaxBlockEntries + 2;
// The longest key a table can write back: meta keys have u16 lengths.
inline constexpr std::size_t kMaxTableKeyLen = 65'535;

// Where one entry of a block sits: its key is the first `prefix_len` bytes of
// the block's first key followed by `suffix`; its value is the bytes
// [value_start, value_end) of the block's data.
struct EntryLayout {
  std::size_t prefix_len = 0;
  ByteView suffix;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};

class Block {
 public:
  // The bytes a block was read from (checksum trailer included) and their
  // compression; a block written again with that compression reuses them.
  struct StoredForm {
    BytesSlice bytes;
    CompressionType compression = CompressionType::None;
  };

  // REQUIRES: the entries pass validate_block_entries.
  static Block normal(std::vector<std::uint16_t> offsets, BytesSlice data, BytesSlice first_key,
                      std::optional<StoredForm> stored);
  // REQUIRES: key not empty.
  static Block large(BytesSlice value, BytesSlice key, std::optional<StoredForm> stored);

  bool is_large() const { return large_; }
  // Number of entries: 1 for a large block.
  std::size_t len() const { return large_ ? 1 : offsets_.size(); }
  const BytesSlice& first_key() const { return first_key_; }
  // The key of the last entry (the key of a large block).
  const BytesSlice& last_key() const { return last_key_; }
  // The entry area of a normal block, the value of a large block.
  const BytesSlice& data() const { return data_; }
  std::span<const std::uint16_t> offsets() const { return offsets_; }
  const std::optional<StoredForm>& stored() const { return stored_; }

  // REQUIRES: i < len().
  EntryLayout entry(std::size_t i) const;
  // The key of entry i in a new buffer (the first key itself for entry 0).
  BytesSlice key_at(std::size_t i) const;
  // Orders the key of entry i against `key` without building it.
  std::strong_ordering compare_key_at(std::size_t i, ByteView key) const;
  // The value of entry i, sharing the block's bytes.
  BytesSlice value_at(std::size_t i) const;
  // First index in [from, len()) whose key is >= key, or an exact match
  // met on the way (keys are unique, so it is the same index).
  std::size_t lower_bound(std::size_t from, ByteView key) const;
  // First index in [from, len()) whose key is > key.
  std::size_t upper_bound(std::size_t from, ByteView key) const;

 private:
  Block() = default;

  bool large_ = false;
  std::vector<std::uint16_t> offsets_;
  BytesSlice data_;
  BytesSlice first_key_;
  BytesSlice last_key_;
  std::optional<StoredForm> stored_;
};

using BlockPtr = std::shared_ptr<const Block>;

class BlockBuilder {
 public:
  explicit BlockBuilder(std::size_t block_size) : block_size_(block_size) {}

  // Appends an entry, or answers false and changes nothing when it does not
  // fit. REQUIRES: keys arrive in strictly ascending order.
  bool add(ByteView key, ByteView value);
  bool is_empty() const { return !is_large_ && offsets_.empty(); }
  std::size_t estimated_size() const;
  Block build() &&;

 private:
  Bytes data_;
  std::vector<std::uint16_t> offsets_;
  Bytes first_key_;
  std::size_t block_size_;
  bool is_large_ = false;
};

// Appends the stored form of `block` to `out` and answers the compression
// actually used (None when LZ4 would enlarge the payload).
CompressionType encode_table_block(const Block& block, Bytes& out, CompressionType requested);

// Whether decoding re-checks the entries: a table checks every block once
// when it is parsed, so its later reads of the same immutable bytes skip it.
enum class EntryCheck : std::uint8_t { Check, AlreadyChecked };

// Turns a stored block back into a block, keeping `stored` as its stored
// form; the block shares its payload's bytes (the table's, or the buffer a
// frame was decoded into). The checksum trailer is not verified here.
// Failures are decode errors ("Invalid bytes" or the decompressor's text); a
// payload that would decode to more than `max_payload` bytes is one, found
// before a buffer of that size is made.
std::expected<Block, SorvError> decode_table_block(const BytesSlice& stored, const BytesSlice& first_key, bool is_large,
                                                   CompressionType compression,
                                                   EntryCheck entry_check = EntryCheck::Check,
                                                   std::size_t max_payload = SIZE_MAX);

// The bytes `block`'s stored payload decodes to.
std::size_t decoded_payload_len(const Block& block);

// The entry checks of the decoder: offsets start at 0 and stay in the area,
// headers and suffixes fit their entries, keys are not empty, strictly
// ascending and at most kMaxTableKeyLen bytes.
std::expected<void, SorvError> validate_block_entries(ByteView area, std::span<const std::uint16_t> offsets,
                                                      ByteView first_key);

}  // namespace velkor::docengine
