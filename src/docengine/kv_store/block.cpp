/*
 * Builds, searches, writes and reads the sorted blocks of a table. BlockBuilder gathers ascending
 * entries into an immutable Block, encode_table_block writes its stored form, and
 * decode_table_block turns that back into a Block. Each key after the first is kept as a prefix
 * length into the first key plus a suffix, so lookups can jump to any entry and compare without
 * building keys. Those lookups trust the offsets and lengths they read, which is why decoding runs
 * validate_block_entries unless the caller says the bytes have already passed.
 */
#include "docengine/kv_store/block.h"

#include <algorithm>

#include "docengine/kv_store/le_bytes.h"
#include "docengine/kv_store/shared_bytes.h"
#include "platform/base/internal_fault.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

using kv_bytes::invalid_bytes;
using kv_bytes::put_u16;
using kv_bytes::put_u32;
using kv_bytes::read_u16;

constexpr std::size_t kEntryHeader = 3;  // u8 prefix length, u16 suffix length
// The prefix length is stored in a single byte.
constexpr std::size_t kMaxPrefix = 255;

// (a1 ++ a2) against (b1 ++ b2), byte-wise.
std::strong_ordering compare_split(ByteView a1, ByteView a2, ByteView b1, ByteView b2) {
  // Each pass compares as many bytes as the shorter head has, which uses up at least one head, so
  // the loop ends. For "ab" + "cd" against "abc", it compares "ab", then "c", and then finds "d"
  // left over, so the first key is greater.
  for (;;) {
    if (a1.empty()) std::swap(a1, a2);
    if (b1.empty()) std::swap(b1, b2);
    // After the swaps, an empty head means that whole key is used up. The key with bytes left is
    // the greater one, and two used-up keys are equal.
    if (a1.empty() || b1.empty()) return !a1.empty() <=> !b1.empty();
    const std::size_t n = std::min(a1.size(), b1.size());
    if (const auto c = compare_bytes(a1.first(n), b1.first(n)); c != 0) return c;
    a1 = a1.subspan(n);
    b1 = b1.subspan(n);
  }
}

// Keys are compressed against the block's first key, never the previous
// one, so every entry decodes on its own. When one key is a prefix of the
// other nothing is shared (p = 0); at most 255 bytes are.
std::size_t common_prefix(ByteView key, ByteView first) {
  const std::size_t m = std::min(key.size(), first.size());
  for (std::size_t i = 0; i < m; ++i) {
    // Tested before byte 255 is read, so the length fits its byte. Two keys longer than 255 bytes
    // with equal starts share 255 here even if one is a prefix of the other.
    if (i == kMaxPrefix) return kMaxPrefix;
    if (key[i] != first[i]) return i;
  }
  return 0;
}

}  // namespace

Block Block::normal(std::vector<std::uint16_t> offsets, BytesSlice data, BytesSlice first_key,
                    std::optional<StoredForm> stored) {
  Block b;
  b.offsets_ = std::move(offsets);
  b.data_ = std::move(data);
  b.first_key_ = std::move(first_key);
  b.stored_ = std::move(stored);
  // key_at reads the offsets, data and first key, so this must come after those three are set.
  b.last_key_ = b.offsets_.size() <= 1 ? b.first_key_ : b.key_at(b.offsets_.size() - 1);
  return b;
}

Block Block::large(BytesSlice value, BytesSlice key, std::optional<StoredForm> stored) {
  Block b;
  b.large_ = true;
  b.data_ = std::move(value);
  // Copied here and moved on the next line; the other order would leave the first key with a
  // moved-from slice.
  b.first_key_ = key;
  b.last_key_ = std::move(key);
  b.stored_ = std::move(stored);
  return b;
}

EntryLayout Block::entry(std::size_t i) const {
  // Entry 0 has no header: its key is the block's first key and its value starts at byte 0. A
  // large block has no offsets at all, so it has to be ruled out before they are read.
  if (large_ || i == 0) {
    const std::size_t end = large_ || offsets_.size() == 1 ? data_.len() : offsets_[1];
    return {first_key_.len(), {}, 0, end};
  }
  const ByteView area = data_.bytes();
  const std::size_t start = offsets_[i];
  const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : area.size();
  // With offsets 0 and 2 in a 7-byte area, and a 1-byte suffix, entry 1 has its header at bytes 2
  // to 4, its suffix at byte 5 and its value at [6, 7).
  const std::size_t p = area[start];
  const std::size_t s = read_u16(area, start + 1);
  return {p, area.subspan(start + kEntryHeader, s), start + kEntryHeader + s, end};
}

BytesSlice Block::key_at(std::size_t i) const {
  if (large_ || i == 0) return first_key_;
  const EntryLayout e = entry(i);
  return concat_slice(first_key_.bytes().first(e.prefix_len), e.suffix);
}

std::strong_ordering Block::compare_key_at(std::size_t i, ByteView key) const {
  const EntryLayout e = entry(i);
  // Entry 0 needs no special case, since its layout gives the whole first key as prefix and an
  // empty suffix.
  return compare_split(first_key_.bytes().first(e.prefix_len), e.suffix, key, {});
}

BytesSlice Block::value_at(std::size_t i) const {
  const EntryLayout e = entry(i);
  return data_.slice(static_cast<std::uint32_t>(e.value_start), static_cast<std::uint32_t>(e.value_end));
}

std::size_t Block::lower_bound(std::size_t from, ByteView key) const {
  std::size_t lo = from;
  std::size_t hi = len();
  // Within the searched range, keys before `lo` are smaller than `key` and keys from `hi` on are
  // greater. For keys a, c, e and a search for d, c moves `lo` to 2 and e moves `hi` to 2, so the
  // answer is 2. If every key is smaller, the answer is len().
  while (hi > lo) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto c = compare_key_at(mid, key);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::size_t Block::upper_bound(std::size_t from, ByteView key) const {
  std::size_t lo = from;
  std::size_t hi = len();
  while (hi > lo) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // Equal keys also move `lo` on, so a match ends one past itself: among a, c, e, searching for
    // c gives 2 where lower_bound gives 1.
    if (compare_key_at(mid, key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::size_t BlockBuilder::estimated_size() const {
  // For a normal block this is the size of the uncompressed stored form: the entries, two bytes
  // per offset, and 6 bytes for the u16 count and u32 checksum. For a large block only the value
  // is counted.
  return is_large_ ? data_.size() : data_.size() + 2 * offsets_.size() + 6;
}

bool BlockBuilder::add(ByteView key, ByteView value) {
  // An empty first key is how the builder knows it holds nothing yet, so an empty key can't be
  // accepted.
  if (key.empty()) return false;
  const std::size_t v = value.size();
  if (first_key_.empty()) {
    first_key_.assign(key.begin(), key.end());
    data_.assign(value.begin(), value.end());
    // The first entry is accepted at any size, or an oversized value would fit in no block. With a
    // block size of 4096, a first value of 5000 bytes makes a large block that takes no further
    // entry, while the same value arriving later is refused and has to start a new block.
    if (v > kMaxEntryArea || v > block_size_) {
      is_large_ = true;
    } else {
      offsets_.push_back(0);
    }
    return true;
  }
  if (is_large_) return false;
  if (offsets_.size() >= kMaxBlockEntries) return false;
  const std::size_t p = common_prefix(key, first_key_);
  const ByteView suffix = key.subspan(p);
  const std::size_t s = suffix.size();
  // Keeps the area within what a u16 offset can address; the suffix length then fits its u16 too.
  if (data_.size() + kEntryHeader + s + v > kMaxEntryArea) return false;
  if (estimated_size() + kEntryHeader + s + v > block_size_) return false;
  // The offset is taken before the entry's bytes go in, so it points at the header. All refusals
  // come earlier, which leaves a refused builder unchanged.
  offsets_.push_back(static_cast<std::uint16_t>(data_.size()));
  data_.push_back(static_cast<std::uint8_t>(p));
  put_u16(data_, static_cast<std::uint16_t>(s));
  data_.insert(data_.end(), suffix.begin(), suffix.end());
  data_.insert(data_.end(), value.begin(), value.end());
  return true;
}

// Moves the offsets out, so the builder is spent afterwards. The block gets no stored form and has
// to be encoded when it is first written.
Block BlockBuilder::build() && {
  BytesSlice key = concat_slice(first_key_);
  BytesSlice data = concat_slice(data_);
  if (is_large_) return Block::large(std::move(data), std::move(key), std::nullopt);
  return Block::normal(std::move(offsets_), std::move(data), std::move(key), std::nullopt);
}

CompressionType encode_table_block(const Block& block, Bytes& out, CompressionType requested) {
  // The kept bytes already end in their checksum, so they are copied whole and nothing is
  // compressed or hashed again.
  if (block.stored() && block.stored()->compression == requested) {
    const ByteView stored = block.stored()->bytes.bytes();
    out.insert(out.end(), stored.begin(), stored.end());
    return requested;
  }
  // Declared outside the branch because `payload` views it until compression is done.
  Bytes normal_payload;
  ByteView payload = block.data().bytes();
  if (!block.is_large()) {
    normal_payload.reserve(payload.size() + 2 * block.len() + 2);
    normal_payload.assign(payload.begin(), payload.end());
    for (std::uint16_t offset : block.offsets()) put_u16(normal_payload, offset);
    put_u16(normal_payload, static_cast<std::uint16_t>(block.len()));
    payload = normal_payload;
  }
  // `out` may already hold other blocks, so the size comparison, the rollback and the checksum all
  // count from here.
  const std::size_t start = out.size();
  compress_block(out, payload, requested);
  CompressionType used = requested;
  // A frame of equal size is kept; only a larger one is replaced by the plain payload. The caller
  // has to record the returned compression, because decoding takes it as an argument.
  if (requested == CompressionType::LZ4 && out.size() - start > payload.size()) {
    out.resize(start);
    compress_block(out, payload, CompressionType::None);
    used = CompressionType::None;
  }
  // Covers the body as stored, after compression, so it can be checked without expanding a frame.
  const std::uint32_t checksum = platform::crypto::xxhash32(ByteView(out).subspan(start), kTableChecksumSeed);
  put_u32(out, checksum);
  return used;
}

std::size_t decoded_payload_len(const Block& block) {
  // Counts the payload as encoding lays it out, without the checksum: an area of 100 bytes with 3
  // entries gives 100 + 6 + 2 = 108.
  return block.is_large() ? block.data().len() : block.data().len() + 2 * block.len() + 2;
}

std::expected<Block, SorvError> decode_table_block(const BytesSlice& stored, const BytesSlice& first_key, bool is_large,
                                                   CompressionType compression, EntryCheck entry_check,
                                                   std::size_t max_payload) {
  if (first_key.empty()) return invalid_bytes();
  // Without room for the 4-byte checksum, the subtraction below would wrap.
  if (stored.len() < 4) return invalid_bytes();
  const BytesSlice body = stored.slice(0, stored.len() - 4);
  Block::StoredForm form{stored, compression};

  // Uncompressed payloads are sliced from the table; frames expand into a
  // buffer of their own, bounded by what the block kind can hold and by the
  // caller's budget, so a frame that expands without end stops early.
  BytesSlice payload = body;
  if (compression == CompressionType::None && body.len() > max_payload) return invalid_bytes();
  if (compression == CompressionType::LZ4) {
    const std::size_t cap = is_large ? lz4_expansion_bound(body.len()) : kMaxNormalPayload;
    auto expanded = decompress_block(body.bytes(), compression, std::min(cap, max_payload));
    if (!expanded) return std::unexpected(expanded.error());
    payload = std::move(*expanded);
  }

  if (is_large) return Block::large(std::move(payload), first_key, std::move(form));

  const ByteView bytes = payload.bytes();
  const std::size_t m = bytes.size();
  if (m < 2) return invalid_bytes();
  const std::size_t count = read_u16(bytes, m - 2);
  if (count == 0) return invalid_bytes();
  // Must come before the subtraction, which would wrap for a count too big for the payload. With
  // 108 bytes and a count of 3, the area is 100 bytes long, the offsets lie at 100, 102 and 104,
  // and the count at 106.
  if (m < 2 * count + 2) return invalid_bytes();
  const std::size_t area_len = m - 2 * count - 2;
  if (area_len > kMaxEntryArea) return invalid_bytes();
  std::vector<std::uint16_t> offsets(count);
  for (std::size_t i = 0; i < count; ++i) offsets[i] = read_u16(bytes, area_len + 2 * i);
  // Skipping this is sound only if the same bytes passed before, since entry() does not check the
  // offsets and lengths it follows.
  if (entry_check == EntryCheck::Check) {
    if (auto r = validate_block_entries(bytes.first(area_len), offsets, first_key.bytes()); !r) {
      return std::unexpected(r.error());
    }
  }
  return Block::normal(std::move(offsets), payload.slice(0, static_cast<std::uint32_t>(area_len)), first_key,
                       std::move(form));
}

std::expected<void, SorvError> validate_block_entries(ByteView area, std::span<const std::uint16_t> offsets,
                                                      ByteView first_key) {
  if (offsets.empty() || offsets[0] != 0) return invalid_bytes();
  if (offsets.size() > 1 && offsets[1] > area.size()) return invalid_bytes();
  if (first_key.empty()) return invalid_bytes();
  // Keys are compared in their split form (first-key prefix, suffix) so
  // that checking a block builds no key.
  ByteView previous_prefix = first_key;
  ByteView previous_suffix;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    const std::size_t start = offsets[i];
    const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : area.size();
    if (offsets[i - 1] > start || start > end || end > area.size()) return invalid_bytes();
    // The header has to fit inside the entry before its three bytes are read.
    if (start + kEntryHeader > end) return invalid_bytes();
    const std::size_t p = area[start];
    const std::size_t s = read_u16(area, start + 1);
    // A longer prefix would reach past the end of the first key when the key is split below.
    if (p > first_key.size()) return invalid_bytes();
    if (start + kEntryHeader + s > end) return invalid_bytes();
    // A key no table can write back would fail every later export of it.
    if (p + s > kMaxTableKeyLen) return invalid_bytes();
    if (p + s == 0) return invalid_bytes();
    const ByteView prefix = first_key.first(p);
    const ByteView suffix = area.subspan(start + kEntryHeader, s);
    // Equal keys are refused as well, because the binary searches need strictly ascending keys.
    // With the first key "ab", a prefix length of 1 and suffix "a" give "aa", which sorts before
    // it and fails.
    if (compare_split(previous_prefix, previous_suffix, prefix, suffix) >= 0) return invalid_bytes();
    previous_prefix = prefix;
    previous_suffix = suffix;
  }
  return {};
}

}  // namespace velkor::docengine
