/*
 * Assembles sorted-table bytes front to back: header, blocks, then the meta region and its offset.
 * Entries gather in block_builder_ until one does not fit; the full block is then encoded into
 * output_, and its offset and keys are recorded in metas_. Entries must arrive in ascending key
 * order, because the first and last keys added become the block's meta keys. finish_sstable comes
 * last, as it flushes the pending block and moves the metas out of the builder.
 */
#include "docengine/kv_store/sstable_builder.h"

#include <limits>
#include <utility>

#include "docengine/kv_store/block_iter.h"
#include "docengine/kv_store/le_bytes.h"
#include "docengine/kv_store/shared_bytes.h"
#include "platform/base/internal_fault.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine {
namespace {

using kv_bytes::put_u16;
using kv_bytes::put_u32;

// The format has u16 key lengths and u32 offsets; writing past them would
// produce a table that no longer reads back, so refuse loudly instead.
void check_meta_key(ByteView key) {
  fault_unless(key.size() <= kMaxTableKeyLen, "sorted table key longer than 65535 bytes");
}

void check_table_size(std::size_t len) {
  fault_unless(len <= std::numeric_limits<std::uint32_t>::max(), "sorted table of 4 GiB or more");
}

bool has_empty_value(const Block& block) {
  for (std::size_t i = 0; i < block.len(); ++i) {
    const EntryLayout e = block.entry(i);
    if (e.value_start == e.value_end) return true;
  }
  return false;
}

}  // namespace

SsTableBuilder::SsTableBuilder(std::size_t block_size, CompressionType compression_type, bool should_encode_none,
                               std::size_t capacity)
    : block_builder_(block_size),
      block_size_(block_size),
      compression_type_(compression_type),
      should_encode_none_(should_encode_none) {
  output_.reserve(capacity);
  put_u32(output_, kTableChecksumSeed);
  output_.push_back(kSchemaVersion);
}

void SsTableBuilder::add(ByteView key, ByteView value) {
  // An empty current_first_key_ means that no block has been started, so an empty key could not be
  // told apart from that state.
  if (key.empty()) return;
  if (value.empty() && !should_encode_none_) return;
  if (current_first_key_.empty()) current_first_key_.assign(key.begin(), key.end());
  if (block_builder_.add(key, value)) {
    current_last_key_.assign(key.begin(), key.end());
    return;
  }
  // The refused entry starts the next block. finish_block needs the old first and last keys, and
  // push_block clears them, so both are set again afterwards.
  finish_block();
  // A first entry always fits: as a normal block or as a large one.
  fault_unless(block_builder_.add(key, value), "assertion failed: self.block_builder.add(&key, &value)");
  current_first_key_.assign(key.begin(), key.end());
  current_last_key_.assign(key.begin(), key.end());
}

void SsTableBuilder::add_block(const BlockPtr& block) {
  const std::size_t per_entry = block->is_large() ? 8 : 8 * block->len();
  const std::size_t estimate = block_builder_.estimated_size() + block->data().len() + per_entry;
  // Small blocks are merged into the pending one entry by entry. With a block size of 4096, 1000
  // bytes pending and 100 entries in 2000 bytes, the estimate is 3800 and they are re-added; with
  // 3000 bytes it is 4800 and the block goes in whole. Blocks with empty values are also re-added
  // when those are not kept, so that add can drop them.
  if (estimate < block_size_ || (!should_encode_none_ && has_empty_value(*block))) {
    BlockIter it(block);
    while (auto entry = it.next()) add(entry->first.bytes(), entry->second.bytes());
    return;
  }
  // Pending entries come before this block's, so they are written first; this also leaves the
  // builder empty, as push_block requires.
  finish_block();
  const ByteView first = block->first_key().bytes();
  const ByteView last = block->last_key().bytes();
  current_first_key_.assign(first.begin(), first.end());
  current_last_key_.assign(last.begin(), last.end());
  push_block(*block);
}

void SsTableBuilder::finish_block() {
  if (block_builder_.is_empty()) return;
  BlockBuilder full = std::exchange(block_builder_, BlockBuilder(block_size_));
  push_block(std::move(full).build());
}

void SsTableBuilder::push_block(const Block& block) {
  fault_unless(block_builder_.is_empty(), "assertion failed: self.block_builder.is_empty()");
  check_meta_key(current_first_key_);
  if (!block.is_large()) check_meta_key(current_last_key_);
  const std::size_t offset = output_.size();
  // The meta records the compression the encoder reports, not the requested one, since readers
  // decode by the meta.
  const CompressionType used = encode_table_block(block, output_, compression_type_);
  check_table_size(output_.size());
  BlockMeta meta;
  meta.offset = offset;
  meta.is_large = block.is_large();
  meta.compression_type = used;
  meta.first_key = concat_slice(current_first_key_);
  if (!block.is_large()) meta.last_key = concat_slice(current_last_key_);
  metas_.push_back(std::move(meta));
  current_first_key_.clear();
  current_last_key_.clear();
}

SsTable finish_sstable(SsTableBuilder&& builder) {
  builder.finish_block();
  Bytes& out = builder.output_;
  const std::size_t meta_offset = out.size();
  // With no blocks the result is 17 bytes: 5 of header, then count, checksum and meta offset at 4
  // each, which parse_sstable still accepts.
  put_u32(out, builder.metas_.size());
  const std::size_t entries_start = out.size();
  for (const BlockMeta& m : builder.metas_) {
    put_u32(out, m.offset);
    put_u16(out, m.first_key.len());
    const ByteView first = m.first_key.bytes();
    out.insert(out.end(), first.begin(), first.end());
    out.push_back(static_cast<std::uint8_t>((m.is_large ? 0x80 : 0) | static_cast<std::uint8_t>(m.compression_type)));
    if (m.last_key) {
      put_u16(out, m.last_key->len());
      const ByteView last = m.last_key->bytes();
      out.insert(out.end(), last.begin(), last.end());
    }
  }
  put_u32(out, platform::crypto::xxhash32(ByteView(out).subspan(entries_start), kTableChecksumSeed));
  put_u32(out, meta_offset);
  check_table_size(out.size());
  return SsTable(concat_slice(out), std::move(builder.metas_), meta_offset);
}

}  // namespace velkor::docengine
