/*
 * Writes a rich text state to bytes and builds it back, turning each chunk into one row of four
 * columns and, for a Start anchor, a mark record as well. The length column tells the rows apart:
 * a positive number is a text span, 0 a Start anchor, -1 an End anchor. The encoder walks the
 * chunks once, filling peer and key registers as it goes, and writes the tables afterwards. The
 * decoder parses the state part into plain vectors, then replays the rows against the separately
 * passed text, and accepts the result when text, marks and open styles come out even.
 */
#include "docengine/container/richtext/richtext_state_codec.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/encoding/registers.h"
#include "docengine/encoding/state_ids.h"
#include "platform/base/internal_fault.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kPrefix = "Decode richtext state failed";
constexpr std::uint64_t kFieldCount = 3;
constexpr std::uint64_t kColumnCount = 4;
constexpr std::uint64_t kMarkFieldCount = 3;
// These two limit the memory reserved ahead of reading, not the number of entries accepted. The
// counts come from the input, so a huge number in a few bytes must not become a huge allocation.
constexpr std::size_t kMaxReservedKeys = 65536;
constexpr std::size_t kMaxReservedMarks = 26214;

// Payload of one Start anchor; its peer, counter and lamport come from the row it is paired with
// by order. key_idx is stored as read and gets its range check in decode_richtext_state.
struct Mark {
  std::size_t key_idx = 0;
  SorvValue value;
  TextStyleInfo info;
};

SorvError fail(std::string_view suffix) { return SorvError::decode_error(std::string(kPrefix) + std::string(suffix)); }

SorvError invalid_spans(const ColumnarError& e) { return fail(": invalid spans: " + e.display()); }

// Maps errors from reading a mark value onto the columnar kinds, so they can be reported as
// invalid spans like a bad column.
ColumnarError from_codec_error(const platform::codec::CodecError& e) {
  using K = platform::codec::CodecError::Kind;
  switch (e.kind) {
    case K::UnexpectedEnd: return ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd);
    case K::Overflow:
    case K::NonCanonical: return ColumnarError::serialize(SerializeErrorKind::BadVarint);
    case K::InvalidCharacter: return ColumnarError::serialize(SerializeErrorKind::BadUtf8);
    default: return ColumnarError::serialize(SerializeErrorKind::InvalidLength);
  }
}

// What the state part holds before its rows are interpreted.
struct StatePart {
  // The four columns run in parallel: index i in each belongs to row i.
  std::vector<std::uint64_t> peer_idx;
  std::vector<std::int32_t> counter;
  std::vector<std::int32_t> lamport_sub;
  std::vector<std::int32_t> len;
  std::vector<InternalString> keys;
  std::vector<Mark> marks;
};

// Reads one column, keeping at most `cap` values: no valid state has more rows
// than that, so the rest can only be surplus.
template <typename T>
ColumnarResult<std::vector<T>> read_column(ByteView& in, std::size_t cap) {
  // Taking out the column's bytes first moves `in` past the whole column, even when the loop below
  // stops at the cap.
  const ColumnarResult<ByteView> bytes = read_byte_string(in);
  if (!bytes) return std::unexpected(bytes.error());
  DeltaRleDecoder<T> decoder(*bytes);
  std::vector<T> out;
  // Run-length coding lets a few bytes stand for a very long run, and the cap stops such a run
  // from filling memory.
  while (out.size() < cap) {
    auto v = decoder.next();
    if (!v) return std::unexpected(table_column_error(v.error()));
    if (!*v) break;
    out.push_back(**v);
  }
  return out;
}

ColumnarResult<StatePart> read_state_part(ByteView in, std::size_t row_cap) {
  StatePart part;
  if (auto h = read_record_header(in, kFieldCount); !h) return std::unexpected(h.error());
  if (auto h = read_record_header(in, kColumnCount); !h) return std::unexpected(h.error());
  auto peer_idx = read_column<std::uint64_t>(in, row_cap);
  if (!peer_idx) return std::unexpected(peer_idx.error());
  auto counter = read_column<std::int32_t>(in, row_cap);
  if (!counter) return std::unexpected(counter.error());
  auto lamport_sub = read_column<std::int32_t>(in, row_cap);
  if (!lamport_sub) return std::unexpected(lamport_sub.error());
  auto len = read_column<std::int32_t>(in, row_cap);
  if (!len) return std::unexpected(len.error());
  part.peer_idx = std::move(*peer_idx);
  part.counter = std::move(*counter);
  part.lamport_sub = std::move(*lamport_sub);
  part.len = std::move(*len);

  const ColumnarResult<std::uint64_t> key_count = read_u64(in);
  if (!key_count) return std::unexpected(key_count.error());
  part.keys.reserve(std::min<std::uint64_t>(*key_count, kMaxReservedKeys));
  // A count larger than the input can supply ends in a failed read_text, since there is no limit
  // on the count itself.
  for (std::uint64_t i = 0; i < *key_count; ++i) {
    const ColumnarResult<std::string_view> key = read_text(in);
    if (!key) return std::unexpected(key.error());
    part.keys.emplace_back(*key);
  }
  const ColumnarResult<std::uint64_t> mark_count = read_u64(in);
  if (!mark_count) return std::unexpected(mark_count.error());
  part.marks.reserve(std::min<std::uint64_t>(*mark_count, kMaxReservedMarks));
  for (std::uint64_t i = 0; i < *mark_count; ++i) {
    if (auto h = read_record_header(in, kMarkFieldCount); !h) return std::unexpected(h.error());
    const ColumnarResult<std::uint64_t> key_idx = read_u64(in);
    if (!key_idx) return std::unexpected(key_idx.error());
    auto value = SorvValue::read_compact(in);
    if (!value) return std::unexpected(from_codec_error(value.error()));
    const ColumnarResult<std::uint8_t> info = read_u8(in);
    if (!info) return std::unexpected(info.error());
    // Where size_t has 32 bits, a plain cast could wrap a large index to a small valid one.
    // Clamping to SIZE_MAX keeps it out of range, so the later check still rejects it.
    part.marks.push_back(Mark{static_cast<std::size_t>(std::min<std::uint64_t>(*key_idx, SIZE_MAX)), std::move(*value),
                              TextStyleInfo::from_byte(*info)});
  }
  return part;
}

}  // namespace

void encode_richtext_state(const RichtextState& state, Bytes& out) {
  const std::string text = state.to_string();
  write_byte_string(out, as_bytes(std::string_view(text)));

  PeerRegister peers;
  KeyRegister keys;
  std::vector<std::uint64_t> peer_idx;
  std::vector<std::int32_t> counter;
  std::vector<std::int32_t> lamport_sub;
  std::vector<std::int32_t> len;
  // Marks go to a buffer of their own because the key table and the mark count, complete only
  // after the walk, stand before them in the output.
  Bytes marks;
  std::uint64_t mark_count = 0;
  const auto row = [&](PeerID peer, Counter cnt, std::uint32_t lamport_minus_counter, std::int32_t n) {
    peer_idx.push_back(peers.register_peer(peer));
    counter.push_back(cnt);
    lamport_sub.push_back(static_cast<std::int32_t>(lamport_minus_counter));
    len.push_back(n);
  };
  state.for_each_chunk([&](const RichtextStateChunk& c) {
    if (const TextChunk* t = c.text()) {
      // A text row of length 0 would read back as a Start anchor.
      if (t->unicode_len == 0) throw InternalFault("assertion failed: t.unicode_len() > 0");
      // The unsigned subtraction may wrap, and the cast in `row` turns the result into a small
      // signed number: lamport 5 with counter 8 gives 4294967293, stored as -3.
      row(t->id.peer, t->id.counter, t->id.lamport - static_cast<std::uint32_t>(t->id.counter),
          static_cast<std::int32_t>(t->unicode_len));
      return;
    }
    const StyleAnchor& a = *c.style();
    const StyleOp& s = *a.style;
    const std::uint32_t lamport_minus_counter = s.lamport - static_cast<std::uint32_t>(s.cnt);
    if (a.anchor_type == AnchorType::Start) {
      row(s.peer, s.cnt, lamport_minus_counter, 0);
      write_u64(marks, kMarkFieldCount);
      write_u64(marks, keys.register_key(s.key));
      s.value.write_compact(marks);
      write_u8(marks, s.info.to_byte());
      ++mark_count;
    } else {
      // The End row carries the style's counter plus one, and decoding subtracts one to find the
      // Start. The addition is done unsigned because signed overflow would be undefined.
      row(s.peer, static_cast<Counter>(static_cast<std::uint32_t>(s.cnt) + 1), lamport_minus_counter, -1);
    }
  });

  // The walk handed out the peer indices, so the table can be written only now, although it
  // precedes the columns that use it.
  write_peer_table(out, peers.items());
  write_u64(out, kFieldCount);
  write_u64(out, kColumnCount);
  write_byte_string(out, encode_delta_rle(peer_idx));
  write_byte_string(out, encode_delta_rle(counter));
  write_byte_string(out, encode_delta_rle(lamport_sub));
  write_byte_string(out, encode_delta_rle(len));
  write_u64(out, keys.size());
  for (const InternalString& key : keys.items()) write_byte_string(out, as_bytes(key.as_str()));
  write_u64(out, mark_count);
  out.insert(out.end(), marks.begin(), marks.end());
}

std::expected<RichtextState, SorvError> decode_richtext_state(ContainerIdx idx, StyleConfigHandle style_config,
                                                              const SorvValue& value, ByteView state_part) {
  ByteView in = state_part;
  // This moves `in` past the peer table, so row_cap below is measured on what remains.
  auto peers = read_peer_table(in, kPrefix);
  if (!peers) return std::unexpected(peers.error());
  const SorvStringValue* str = value.get<SorvStringValue>();
  if (str == nullptr) return std::unexpected(fail(": value is not a string"));
  const std::string& text = str->str();
  // One copy of the text serves the whole state; the text chunks made below are slices of it.
  const BytesSlice buffer = BytesSlice::copy_from(as_bytes(std::string_view(text)));

  // Every row takes a character, a mark or the Start of a mark.
  const std::size_t row_cap = text.size() + 2 * in.size() + 1;
  ColumnarResult<StatePart> part = read_state_part(in, row_cap);
  if (!part) return std::unexpected(invalid_spans(part.error()));

  // Rows stop at the shortest column, which keeps the indexing below in range for all four.
  const std::size_t rows =
      std::min({part->peer_idx.size(), part->counter.size(), part->lamport_sub.size(), part->len.size()});
  RichtextStateLoader loader;
  loader.elements.reserve(rows);
  // Styles whose Start has been read but whose End has not, keyed by the ID of the Start row.
  std::unordered_map<ID, SharedStyleOp> open;
  std::size_t next_mark = 0;
  // Byte offset in `text` where the next span begins; it moves by whole spans.
  std::uint32_t byte = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint64_t pi = part->peer_idx[i];
    if (pi >= peers->size()) return std::unexpected(fail(": peer index out of range"));
    const PeerID peer = (*peers)[static_cast<std::size_t>(pi)];
    const Counter counter = part->counter[i];
    const auto lamport = lamport_from_counter_delta(counter, part->lamport_sub[i], kPrefix);
    if (!lamport) return std::unexpected(lamport.error());
    const std::int32_t n = part->len[i];
    if (n == -1) {
      // Taking the op out of the map lets the End anchor share the object of its Start, and
      // erasing the entry makes a second End for the same Start fail.
      const auto it = open.find(ID{peer, counter - 1});
      if (it == open.end()) return std::unexpected(fail(": unmatched style end"));
      SharedStyleOp style = std::move(it->second);
      open.erase(it);
      loader.push(StyleAnchor{std::move(style), AnchorType::End});
    } else if (n == 0) {
      // Marks carry no row number: Start rows take them in order, which works because the encoder
      // writes rows and marks in the same walk.
      if (next_mark >= part->marks.size()) return std::unexpected(fail(": missing style mark"));
      Mark& m = part->marks[next_mark++];
      if (m.key_idx >= part->keys.size()) return std::unexpected(fail(": style key index out of range"));
      auto style = std::make_shared<const StyleOp>(
          StyleOp{*lamport, peer, counter, part->keys[m.key_idx], std::move(m.value), m.info});
      open[ID{peer, counter}] = style;
      loader.push(StyleAnchor{std::move(style), AnchorType::Start});
    } else if (n < -1) {
      return std::unexpected(fail(": invalid text span length"));
    } else {
      // Spans count characters but the text is bytes, so this steps from lead byte to lead byte.
      // For "aé", 3 bytes, and n = 2, `end` goes 0, 1, 3. The test ahead of each step guards the
      // read of text[end].
      std::uint32_t end = byte;
      for (std::int32_t k = 0; k < n; ++k) {
        if (end >= text.size()) return std::unexpected(fail(": text span exceeds value length"));
        end += platform::text::utf8_lead_length(static_cast<unsigned char>(text[end]));
      }
      // The last lead byte may announce more bytes than are left, which the test inside the loop
      // does not catch.
      if (end > text.size()) return std::unexpected(fail(": text span exceeds value length"));
      loader.push(TextChunk::make(buffer.slice(byte, end), IdFull{peer, *lamport, counter}));
      byte = end;
    }
  }
  // Leftover text, marks or open styles mean that the rows do not describe the whole state, so
  // each of the three is an error.
  if (byte != text.size()) return std::unexpected(fail(": text value not fully covered"));
  if (next_mark != part->marks.size()) return std::unexpected(fail(": unused style mark"));
  if (!open.empty()) return std::unexpected(fail(": unclosed style mark"));
  return RichtextState(idx, std::move(style_config), std::move(loader));
}

}  // namespace velkor::docengine
