/*
 * Turns stored bytes into change blocks, or reads just the four numbers at their front. Lookups
 * use the cheap read to pick a block by Lamport time and fully decode only the chosen one.
 */
#include "docengine/change_store/kv_block.h"

#include "platform/codec/leb128.h"

namespace velkor::docengine {

namespace codec = platform::codec;

std::expected<ChangeBlock, SorvError> block_from_kv_entry(ID key, const BytesSlice& value) {
  const ByteView bytes = value.bytes();
  auto block = ChangeBlock::from_bytes(std::make_shared<const ChangeBlockBytes>(Bytes(bytes.begin(), bytes.end())));
  if (!block) return block;
  // Memory maps are filled under the key, so a mismatch would make a block answer for ids it does
  // not hold.
  if (block->first_id() != key) {
    return std::unexpected(SorvError::decode_error("Decode block error: block " + block->first_id().to_string() +
                                                   " stored under key " + key.to_string()));
  }
  return block;
}

std::expected<BlockRanges, SorvError> read_block_ranges(ByteView bytes) {
  BlockRanges r;
  struct Field {
    std::uint32_t* value;
    SorvError (*error)(const codec::CodecError&);
  };
  // The order matters: each read continues where the previous one stopped.
  for (const Field& f : {Field{&r.counter_start, counter_start_read_error}, Field{&r.counter_len, counter_length_read_error},
                         Field{&r.lamport_start, lamport_start_read_error},
                         Field{&r.lamport_len, lamport_length_read_error}}) {
    auto v = codec::read_uleb128_u32(bytes);
    if (!v) return std::unexpected(f.error(v.error()));
    *f.value = *v;
  }
  return r;
}

}  // namespace velkor::docengine
