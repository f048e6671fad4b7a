/*
 * Packs and unpacks the side tables that let the ops of a change block name containers, keys and
 * tree positions by small indexes. The order of entries is the index, so encoding and decoding
 * both keep it. Container entries refer in turn to the peer table and the key arena, which
 * therefore have to be decoded first. Positions are stored as the difference from the one before,
 * which makes their decoding sequential. The decoders check lengths and indexes against their
 * input before using them.
 */
#include "docengine/encoding/block_arena.h"

#include <algorithm>

#include "docengine/columnar/primitives.h"
#include "docengine/columnar/rle.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/data_corruption.h"
#include "platform/codec/leb128.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

constexpr std::uint64_t kContainerEntryFields = 4;

std::unexpected<SorvError> codec_error(const ColumnarError& e) { return std::unexpected(from_columnar_error(e)); }

}  // namespace

Bytes encode_container_arena(const std::vector<ContainerEntry>& entries) {
  Bytes out;
  write_u64(out, entries.size());
  for (const ContainerEntry& e : entries) {
    write_record_header(out, kContainerEntryFields);
    write_bool(out, e.is_root);
    write_u8(out, e.kind);
    write_u64(out, e.peer_idx);
    // Zigzag mapping keeps small negative numbers short: 3 becomes 6 and -1 becomes 1. The right
    // shift yields all ones for a negative value and zero otherwise.
    write_u64(out, (static_cast<std::uint32_t>(e.name_or_counter) << 1) ^ static_cast<std::uint32_t>(e.name_or_counter >> 31));
  }
  return out;
}

std::expected<std::vector<ContainerID>, SorvError> decode_container_arena(ByteView bytes,
                                                                          const std::vector<PeerID>& peers,
                                                                          const std::vector<InternalString>& keys) {
  auto count = read_u64(bytes);
  if (!count) return codec_error(count.error());
  std::vector<ContainerEntry> entries;
  // The count comes from the input, so the reservation is capped; a larger count grows the vector
  // as entries are read.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxReservedRecords)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto fields = read_record_header(bytes, kContainerEntryFields);
    if (!fields) return codec_error(fields.error());
    auto is_root = read_bool(bytes);
    if (!is_root) return codec_error(is_root.error());
    auto kind = read_u8(bytes);
    if (!kind) return codec_error(kind.error());
    auto peer_idx = read_u64(bytes);
    if (!peer_idx) return codec_error(peer_idx.error());
    auto name_or_counter = read_i32(bytes);
    if (!name_or_counter) return codec_error(name_or_counter.error());
    entries.push_back(ContainerEntry{*is_root, *kind, *peer_idx, *name_or_counter});
  }
  // Indexes are resolved in a second pass, so a malformed entry anywhere is reported as a codec
  // error before a bad index is.
  std::vector<ContainerID> ids;
  ids.reserve(entries.size());
  for (const ContainerEntry& e : entries) {
    const ContainerType type = ContainerType::from_wire_code(e.kind);
    if (e.is_root) {
      if (e.name_or_counter < 0 || static_cast<std::size_t>(e.name_or_counter) >= keys.size()) return data_corruption();
      ContainerID id = ContainerID::root(keys[static_cast<std::size_t>(e.name_or_counter)], type);
      // A root whose state no table could key would fault every export.
      if (!id.fits_state_key()) return data_corruption();
      ids.push_back(std::move(id));
    } else {
      // A root entry's peer index is not looked at; a normal entry's must be in the table.
      if (e.peer_idx >= peers.size()) return data_corruption();
      ids.push_back(ContainerID::normal(peers[static_cast<std::size_t>(e.peer_idx)], e.name_or_counter, type));
    }
  }
  return ids;
}

Bytes encode_key_arena(const std::vector<InternalString>& keys) {
  Bytes out;
  for (const InternalString& key : keys) write_byte_string(out, as_bytes(key.as_str()));
  return out;
}

std::expected<std::vector<InternalString>, SorvError> decode_key_arena(ByteView bytes) {
  std::vector<InternalString> keys;
  while (!bytes.empty()) {
    auto len = platform::codec::read_uleb128_u64(bytes);
    // The length is compared before it is narrowed to size_t and before the bytes are viewed.
    if (!len || *len > bytes.size()) return data_corruption();
    const ByteView text = bytes.first(static_cast<std::size_t>(*len));
    if (!platform::text::is_valid_utf8(text)) return data_corruption();
    keys.emplace_back(as_text(text));
    bytes = bytes.subspan(static_cast<std::size_t>(*len));
  }
  return keys;
}

Bytes encode_position_arena(const std::vector<ByteView>& positions) {
  RleEncoder<std::uint64_t> prefixes;
  std::vector<ByteView> rests;
  rests.reserve(positions.size());
  ByteView prev;
  for (ByteView pos : positions) {
    // mismatch reads prev as far as it reads pos, so the comparison stops at the shorter of the
    // two. After "abc", the position "abd" is stored as prefix 2 and rest "d".
    const std::size_t shorter = std::min(prev.size(), pos.size());
    const std::size_t common =
        static_cast<std::size_t>(std::mismatch(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(shorter), prev.begin()).first -
                                 pos.begin());
    prefixes.push(common);
    rests.push_back(pos.subspan(common));
    // prev and rests are views, so the caller's bytes must stay alive until the table is encoded.
    prev = pos;
  }
  return encode_table({std::move(prefixes).finish(), encode_byte_string_column(rests)});
}

std::expected<std::vector<Bytes>, SorvError> decode_position_arena(ByteView bytes, PositionArenaBudget budget) {
  auto columns = open_table(bytes, 2);
  if (!columns) return codec_error(columns.error());
  auto rests = decode_byte_string_column((*columns)[1]);
  if (!rests) return codec_error(table_column_error(rests.error()));
  // Rows are those of the shorter column; prefixes are read only as far as
  // the rests go, so a long run costs nothing.
  RleDecoder<std::uint64_t> prefixes((*columns)[0]);
  // Checked before the reservation below, whose size depends on it.
  if (rests->size() > budget.max_positions) return data_corruption();
  std::vector<Bytes> out;
  out.reserve(rests->size());
  std::size_t decoded_bytes = 0;
  for (ByteView rest : *rests) {
    auto prefix = prefixes.next();
    if (!prefix) return codec_error(table_column_error(prefix.error()));
    if (!*prefix) break;
    const std::uint64_t common = **prefix;
    if (out.empty() && common != 0) {
      return std::unexpected(SorvError::decode_error("Decode position arena failed: first common prefix is nonzero"));
    }
    // The prefix counts bytes of the position just rebuilt, so it cannot exceed that length.
    const std::size_t prev_len = out.empty() ? 0 : out.back().size();
    if (common > prev_len) {
      return std::unexpected(SorvError::decode_error("Decode position arena failed: common prefix out of range"));
    }
    if (rest.size() >= SIZE_MAX - common) {
      return std::unexpected(SorvError::decode_error("Decode position arena failed: position length overflow"));
    }
    // Charges the expanded length, since prefixes let short input grow: a 1000-byte position
    // followed by 100 rows with prefix 1000 and empty rests costs 101000 bytes.
    decoded_bytes += static_cast<std::size_t>(common) + rest.size();
    if (decoded_bytes > budget.max_bytes) return data_corruption();
    Bytes position;
    position.reserve(static_cast<std::size_t>(common) + rest.size());
    // The shared bytes are copied before push_back can move the previous entry.
    if (common > 0) position.insert(position.end(), out.back().begin(), out.back().begin() + static_cast<std::ptrdiff_t>(common));
    position.insert(position.end(), rest.begin(), rest.end());
    out.push_back(std::move(position));
  }
  return out;
}

}  // namespace velkor::docengine
