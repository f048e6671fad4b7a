// Shared helpers of the key-value store tests: building tables from string
// entries and assembling raw table bytes with a correct meta checksum.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "docengine/kv_store/shared_bytes.h"
#include "docengine/kv_store/sstable.h"
#include "docengine/kv_store/sstable_builder.h"
#include "platform/crypto/hash.h"

namespace velkor::docengine::test {

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(const BytesSlice& s) { return std::string(s.as_text()); }
inline std::string to_string(ByteView s) { return std::string(as_text(s)); }

inline void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes with_checksum(Bytes payload) {
  put_u32(payload, platform::crypto::xxhash32(payload, kTableChecksumSeed));
  return payload;
}

inline SsTable build_table(const std::map<std::string, std::string>& entries, std::size_t block_size = 4096,
                           CompressionType type = CompressionType::LZ4, bool should_encode_none = false) {
  SsTableBuilder builder(block_size, type, should_encode_none);
  for (const auto& [k, v] : entries) builder.add(as_bytes(k), as_bytes(v));
  return finish_sstable(std::move(builder));
}

// One meta entry as written in a table.
struct RawMeta {
  std::size_t offset;
  std::string first_key;
  std::uint8_t flags;
  std::optional<std::string> last_key;
};

inline Bytes meta_entries(const std::vector<RawMeta>& metas) {
  Bytes out;
  for (const auto& m : metas) {
    put_u32(out, m.offset);
    put_u16(out, m.first_key.size());
    out.insert(out.end(), m.first_key.begin(), m.first_key.end());
    out.push_back(m.flags);
    if (m.last_key) {
      put_u16(out, m.last_key->size());
      out.insert(out.end(), m.last_key->begin(), m.last_key->end());
    }
  }
  return out;
}

// Header, the given block bytes, then a meta block over `metas` with its
// checksum and the meta offset: checksums are right, content is as given.
inline Bytes assemble_table(const Bytes& blocks, const std::vector<RawMeta>& metas) {
  Bytes out = to_bytes("SORV");
  out.push_back(0);
  out.insert(out.end(), blocks.begin(), blocks.end());
  const std::size_t meta_offset = out.size();
  put_u32(out, metas.size());
  const Bytes entries = meta_entries(metas);
  out.insert(out.end(), entries.begin(), entries.end());
  put_u32(out, platform::crypto::xxhash32(entries, kTableChecksumSeed));
  put_u32(out, meta_offset);
  return out;
}

// A stored normal block: area, offsets, count, checksum.
inline Bytes stored_normal_block(Bytes area, const std::vector<std::uint16_t>& offsets) {
  for (auto o : offsets) put_u16(area, o);
  put_u16(area, offsets.size());
  return with_checksum(std::move(area));
}

}  // namespace velkor::docengine::test
