/*
 * Turns table bytes into an SsTable and answers key lookups from it. Parsing checks the header and
 * the meta region, then the block bounds, and last the decoded content of each block, with the
 * later steps relying on the bounds proved by the earlier ones. Lookups binary-search the metas
 * for a block, fetch it through read_block, which decodes on a cache miss, and then search inside
 * it. They depend on the blocks being sorted and disjoint and do not check this again.
 */
#include "docengine/kv_store/sstable.h"

#include <algorithm>

#include <fmt/format.h>

#include "docengine/kv_store/le_bytes.h"
#include "docengine/kv_store/shared_bytes.h"
#include "platform/base/internal_fault.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

using kv_bytes::invalid_bytes;
using kv_bytes::read_u16;
using kv_bytes::read_u32;

std::unexpected<SorvError> checksum_mismatch() {
  return std::unexpected(SorvError(SorvError::Kind::DecodeChecksumMismatchError));
}

// Reads meta fields; running out of the meta region is "Invalid bytes".
class MetaReader {
 public:
  explicit MetaReader(ByteView region) : rest_(region) {}
  bool take(std::size_t n, ByteView& out) {
    if (n > rest_.size()) return false;
    out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }
  bool u8(std::uint8_t& out) {
    ByteView b;
    if (!take(1, b)) return false;
    out = b[0];
    return true;
  }
  bool u16(std::size_t& out) {
    ByteView b;
    if (!take(2, b)) return false;
    out = read_u16(b, 0);
    return true;
  }
  bool u32(std::size_t& out) {
    ByteView b;
    if (!take(4, b)) return false;
    out = read_u32(b, 0);
    return true;
  }

 private:
  ByteView rest_;
};

std::string debug_key(const BytesSlice& key) { return fmt::format("[{}]", fmt::join(key.bytes(), ", ")); }

}  // namespace

std::string BlockMeta::debug_string() const {
  return fmt::format("BlockMeta {{ offset: {}, is_large: {}, compression_type: {}, first_key: {}, last_key: {} }}",
                     offset, is_large, compression_type_name(compression_type), debug_key(first_key),
                     last_key ? "Some(" + debug_key(*last_key) + ")" : std::string("None"));
}

SsTable::SsTable(BytesSlice data, std::vector<BlockMeta> meta, std::size_t meta_offset)
    : data_(std::move(data)),
      meta_(std::move(meta)),
      meta_offset_(meta_offset),
      block_cache_(std::make_unique<BlockCache>()) {
  // With no blocks both keys stay empty. A large block has no last key in its meta, so its first
  // key stands in for it.
  if (!meta_.empty()) {
    first_key_ = meta_.front().first_key;
    last_key_ = meta_.back().last_key.value_or(meta_.back().first_key);
  }
}

SsTable SsTable::clone() const { return SsTable(data_, meta_, meta_offset_); }

BytesSlice SsTable::block_bytes(std::size_t index) const {
  // No block length is stored: a block runs to the next one's offset, or to the meta region if it
  // is the last. Offsets 5 and 900 with meta_offset_ 1500 give [5, 900) and [900, 1500).
  const std::size_t start = meta_[index].offset;
  const std::size_t end = index + 1 < meta_.size() ? meta_[index + 1].offset : meta_offset_;
  return data_.slice(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
}

BlockPtr SsTable::read_block(std::size_t index) const {
  // Lookup and insert are separate steps, so two threads that miss together may both decode the
  // block; the table bytes do not change, so the results are equal.
  if (BlockPtr hit = block_cache_->get(index)) return hit;
  const BlockMeta& m = meta_[index];
  // Every block was checked when the table was parsed, or written here.
  auto block = decode_table_block(block_bytes(index), m.first_key, m.is_large, m.compression_type,
                                  EntryCheck::AlreadyChecked);
  if (!block) throw InternalFault("sorted table block failed to decode after validation");
  auto shared = std::make_shared<const Block>(std::move(*block));
  block_cache_->insert(index, shared);
  return shared;
}

std::size_t SsTable::block_index_for_start(ByteView key) const {
  // Counts the blocks that start at or before key and steps back one. With first keys b, f and m,
  // key g counts 2 and gives block 1; key a counts 0 and gives block 0, though it precedes the
  // whole table.
  const auto it = std::partition_point(meta_.begin(), meta_.end(),
                                       [&](const BlockMeta& m) { return compare_bytes(m.first_key.bytes(), key) <= 0; });
  const auto n = static_cast<std::size_t>(it - meta_.begin());
  return n == 0 ? 0 : n - 1;
}

std::size_t SsTable::block_index_for_end(ByteView key) const {
  // Counts the blocks that end at or before key, so a key equal to a last key moves on to the next
  // block. With last keys d, k and p, key g gives 1, key k gives 2, and key z counts 3 but is held
  // to 2, the final index.
  const auto it = std::partition_point(meta_.begin(), meta_.end(), [&](const BlockMeta& m) {
    return compare_bytes(m.last_key.value_or(m.first_key).bytes(), key) <= 0;
  });
  const auto n = static_cast<std::size_t>(it - meta_.begin());
  return meta_.empty() ? 0 : std::min(n, meta_.size() - 1);
}

std::optional<std::pair<BlockPtr, std::size_t>> SsTable::find(ByteView key) const {
  if (meta_.empty()) return std::nullopt;
  if (compare_bytes(key, first_key_.bytes()) < 0 || compare_bytes(key, last_key_.bytes()) > 0) return std::nullopt;
  BlockPtr block = read_block(block_index_for_start(key));
  const std::size_t i = block->lower_bound(0, key);
  // A key in the gap between two blocks runs off the end of the earlier one, and a key missing
  // inside a block lands on its larger neighbour; both mean absent.
  if (i >= block->len() || block->compare_key_at(i, key) != 0) return std::nullopt;
  return std::pair{std::move(block), i};
}

std::optional<BytesSlice> SsTable::get(ByteView key) const {
  auto found = find(key);
  if (!found) return std::nullopt;
  return found->first->value_at(found->second);
}

bool SsTable::contains_key(ByteView key) const { return find(key).has_value(); }

std::string SsTable::debug_string() const {
  std::vector<std::string> metas;
  metas.reserve(meta_.size());
  for (const auto& m : meta_) metas.push_back(m.debug_string());
  return fmt::format(
      "SsTable {{ data: <{} bytes>, first_key: {}, last_key: {}, meta: [{}], meta_offset: {}, "
      "block_cache: BlockCache {{ len: {}, weight: {} }} }}",
      data_.len(), debug_key(first_key_), debug_key(last_key_), fmt::join(metas, ", "), meta_offset_,
      block_cache_->len(), block_cache_->weight());
}

std::expected<SsTable, SorvError> parse_sstable(const BytesSlice& bytes, bool verify_block_checksums,
                                                std::size_t decode_budget) {
  const ByteView b = bytes.bytes();
  const std::size_t length = b.size();
  // Five header bytes plus the 4-byte meta offset at the end; the fixed reads below need at least
  // these.
  if (length < 9) return std::unexpected(SorvError::decode_error("Invalid sstable bytes"));
  if (read_u32(b, 0) != kTableChecksumSeed) return std::unexpected(SorvError::decode_error("Invalid magic number"));
  if (b[4] != kSchemaVersion) {
    return std::unexpected(SorvError::decode_error(
        fmt::format("Invalid schema version {}, current support max version is {}", b[4], kSchemaVersion)));
  }
  const std::size_t meta_offset = read_u32(b, length - 4);
  if (meta_offset >= length - 4) return invalid_bytes();
  const std::size_t r = length - 4 - meta_offset;
  if (r < 4) return invalid_bytes();
  const std::size_t count = read_u32(b, meta_offset);
  if (count > kMaxTableBlocks) return invalid_bytes();
  if (r < 8) return invalid_bytes();
  // An entry takes at least 7 bytes: offset 4, key length 2, flags 1. With r = 22, 14 bytes remain
  // after the count and checksum, so a count of 3 is refused before reserve can allocate for it.
  if (7 * count > r - 8) return invalid_bytes();
  const std::uint32_t expected = platform::crypto::xxhash32(b.subspan(meta_offset + 4, r - 8), kTableChecksumSeed);

  std::vector<BlockMeta> metas;
  metas.reserve(count);
  // Unlike the hashed range, this region includes the stored checksum, which is read after the
  // last entry.
  MetaReader reader(b.subspan(meta_offset + 4, r - 4));
  for (std::size_t i = 0; i < count; ++i) {
    BlockMeta m;
    std::size_t key_len = 0;
    ByteView key;
    std::uint8_t flags = 0;
    if (!reader.u32(m.offset) || !reader.u16(key_len) || !reader.take(key_len, key) || !reader.u8(flags)) {
      return invalid_bytes();
    }
    m.first_key = concat_slice(key);
    m.is_large = (flags & 0x80) != 0;
    const auto compression = compression_type_from_byte(flags & 0x7F);
    if (!compression) {
      return std::unexpected(SorvError::decode_error(fmt::format("Invalid compression type: {}", flags & 0x7F)));
    }
    m.compression_type = *compression;
    if (!m.is_large) {
      if (!reader.u16(key_len) || !reader.take(key_len, key)) return invalid_bytes();
      m.last_key = concat_slice(key);
    }
    metas.push_back(std::move(m));
  }
  std::size_t stored = 0;
  if (!reader.u32(stored)) return invalid_bytes();
  if (stored != expected) return checksum_mismatch();

  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = metas[i].offset;
    const std::size_t end = i + 1 < count ? metas[i + 1].offset : meta_offset;
    // Offsets must rise strictly from the end of the header and leave 4 bytes for each block's
    // checksum. Testing end <= start first keeps end - start from wrapping, and block_bytes relies
    // on these bounds further down.
    if (start < kTableHeaderLen || end <= start || end - start < 4 || end > meta_offset) return invalid_bytes();
    if (verify_block_checksums) {
      if (end > length) return invalid_bytes();
      const std::uint32_t h = platform::crypto::xxhash32(b.subspan(start, end - start - 4), kTableChecksumSeed);
      if (read_u32(b, end - 4) != h) return checksum_mismatch();
    }
  }

  SsTable table(bytes, std::move(metas), meta_offset);
  // xxHash is no authenticator: a table with matching checksums can still be
  // malformed, and the readers have no error path, so every block is decoded
  // and checked against its meta and its neighbours here.
  const BytesSlice* previous_last = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const BlockMeta& m = table.meta_[i];
    auto block = decode_table_block(table.block_bytes(i), m.first_key, m.is_large, m.compression_type,
                                    EntryCheck::Check, decode_budget);
    if (!block) return std::unexpected(block.error());
    // Each block may use only what the earlier ones left: with a budget of 100 and a first block
    // of 60, the second is decoded with a limit of 40.
    decode_budget -= decoded_payload_len(*block);
    if (m.last_key && !(block->last_key() == *m.last_key)) return invalid_bytes();
    // Equality is refused too: a key ending one block and starting the next would have two
    // entries, while a lookup searches a single block.
    if (previous_last != nullptr && compare_bytes(previous_last->bytes(), m.first_key.bytes()) >= 0) {
      return invalid_bytes();
    }
    previous_last = m.last_key ? &*m.last_key : &m.first_key;
  }
  // The decoded copies are dropped: an imported table starts with an empty
  // cache and the readers decode only the blocks they visit.
  return table;
}

}  // namespace velkor::docengine
