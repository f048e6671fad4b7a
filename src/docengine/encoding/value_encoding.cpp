/*
 * Turns op values into the bytes of a change block and reads them back. write_block_value and
 * decode_operation_value mirror each other kind by kind and hand embedded engine values to the
 * nested pair. The kind of an op value is not among its bytes: the writer returns it as the
 * value_type byte, and the reader must be given that byte. Writing stores map and style keys as
 * register indexes, so the finished key table must be at hand before decoding. Reading advances
 * the caller's cursor, so values come back in the order they were written.
 */
#include "docengine/encoding/value_encoding.h"

#include <algorithm>
#include <bit>

#include "docengine/encoding/data_corruption.h"
#include "platform/base/arith.h"
#include "platform/codec/leb128.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

namespace codec = platform::codec;

enum NestedKind : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kI64 = 3,
  kF64 = 4,
  kStr = 5,
  kBinary = 6,
  kList = 7,
  kMap = 8,
  kContainer = 9,
};

void write_f64_be(Bytes& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void write_bytes(Bytes& out, ByteView bytes) {
  codec::write_uleb128(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Cursor readers: any failure is corruption, the cursor then is unspecified.
struct Reader {
  // A reference to the caller's view, so each read moves the caller's cursor too, and a Reader can
  // be mixed with functions that take the cursor itself.
  ByteView& in;

  std::optional<std::uint8_t> byte() {
    if (in.empty()) return std::nullopt;
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::optional<std::uint64_t> varint() {
    auto v = codec::read_uleb128_u64(in);
    return v ? std::optional(*v) : std::nullopt;
  }
  // Keeps the low 32 bits of a 64-bit varint. The counters of TreeMoveById need this: -1 is
  // written sign-extended as 2^64 - 1, and its low half cast back to signed is -1 again.
  std::optional<std::uint32_t> varint32() {
    auto v = varint();
    return v ? std::optional(static_cast<std::uint32_t>(*v)) : std::nullopt;
  }
  std::optional<std::int64_t> svarint() {
    auto v = codec::read_sleb128_i64(in);
    return v ? std::optional(*v) : std::nullopt;
  }
  std::optional<double> f64_be() {
    if (in.size() < 8) return std::nullopt;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | in[i];
    in = in.subspan(8);
    return std::bit_cast<double>(bits);
  }
  std::optional<ByteView> bytes() {
    auto len = varint();
    // The length is compared in 64 bits before it is narrowed; a length of 5 with 4 bytes left
    // fails here and never reaches first().
    if (!len || *len > in.size()) return std::nullopt;
    const ByteView out = in.first(static_cast<std::size_t>(*len));
    in = in.subspan(static_cast<std::size_t>(*len));
    return out;
  }
  std::optional<std::string_view> text() {
    auto b = bytes();
    if (!b || !platform::text::is_valid_utf8(*b)) return std::nullopt;
    return as_text(*b);
  }
};

// One open list or map of a nested value being read.
struct Frame {
  bool is_map = false;
  std::uint64_t remaining = 0;
  std::vector<SorvValue> list;
  SorvMap map;
  // Key of the entry whose value is being read; it waits here while a nested list or map opens
  // frames above this one.
  std::string pending_key;
  Counter counter = 0;  // for container references below this frame's elements
};

}  // namespace

// Bit 7 is ignored: 0x85 and 0x05 both give code 5, while 0x92 gives 18, which is Opaque.
ValueTypeCode value_type_code_of(std::uint8_t byte) {
  const std::uint8_t code = byte & 0x7F;
  return code <= 16 ? static_cast<ValueTypeCode>(code) : ValueTypeCode::Opaque;
}

// Children follow their parent's count directly, with no end mark. The list [true, 3] becomes 07
// 02 01 03 03: kind, count, kTrue, kI64 and the number 3.
void write_nested_value(Bytes& out, const SorvValue& value, KeyRegister& keys) {
  switch (value.kind()) {
    case SorvValue::Kind::Null: out.push_back(kNull); return;
    case SorvValue::Kind::Bool: out.push_back(*value.get<bool>() ? kTrue : kFalse); return;
    case SorvValue::Kind::I64:
      out.push_back(kI64);
      codec::write_sleb128(out, *value.get<std::int64_t>());
      return;
    case SorvValue::Kind::Double:
      out.push_back(kF64);
      write_f64_be(out, *value.get<double>());
      return;
    case SorvValue::Kind::String:
      out.push_back(kStr);
      write_bytes(out, as_bytes(value.get<SorvStringValue>()->str()));
      return;
    case SorvValue::Kind::Binary:
      out.push_back(kBinary);
      write_bytes(out, value.get<SorvBinaryValue>()->bytes());
      return;
    case SorvValue::Kind::List: {
      const auto& items = value.get<SorvListValue>()->values();
      out.push_back(kList);
      codec::write_uleb128(out, items.size());
      for (const SorvValue& item : items) write_nested_value(out, item, keys);
      return;
    }
    case SorvValue::Kind::Map: {
      const auto& entries = value.get<SorvMapValue>()->entries();
      out.push_back(kMap);
      codec::write_uleb128(out, entries.size());
      for (const auto& [key, item] : entries) {
        // An unseen key takes the next index here, so the register is complete only once the last
        // value has been written.
        codec::write_uleb128(out, keys.register_key(InternalString(key)));
        write_nested_value(out, item, keys);
      }
      return;
    }
    case SorvValue::Kind::Container:
      out.push_back(kContainer);
      // The id's peer and counter are dropped; decode_nested_value derives them from the op and
      // the position, so only ids that follow that rule come back the same.
      out.push_back(value.get<ContainerID>()->container_type().to_wire_code());
      return;
  }
}

// For a kind with a payload, the variant must hold the matching alternative; otherwise std::get
// throws std::bad_variant_access before the case has appended a byte.
std::uint8_t write_block_value(Bytes& out, const BlockValue& value, KeyRegister& keys) {
  const auto& p = value.payload;
  switch (value.kind) {
    // These kinds are told apart by the returned byte alone and add nothing to the buffer.
    case ValueTypeCode::Null:
    case ValueTypeCode::True:
    case ValueTypeCode::False:
    case ValueTypeCode::MapDelete:
    case ValueTypeCode::SpanDelete: break;
    case ValueTypeCode::I64: codec::write_sleb128(out, std::get<std::int64_t>(p)); break;
    case ValueTypeCode::F64: write_f64_be(out, std::get<double>(p)); break;
    case ValueTypeCode::Str: write_bytes(out, as_bytes(std::get<std::string>(p))); break;
    case ValueTypeCode::Binary: write_bytes(out, std::get<Bytes>(p)); break;
    case ValueTypeCode::ContainerNumber: codec::write_uleb128(out, std::get<std::uint64_t>(p)); break;
    case ValueTypeCode::SmallInt: codec::write_sleb128(out, std::get<std::int32_t>(p)); break;
    case ValueTypeCode::Nested: write_nested_value(out, std::get<SorvValue>(p), keys); break;
    case ValueTypeCode::StyleBegin: {
      const auto& v = std::get<BlockValue::StyleBegin>(p);
      out.push_back(v.info);
      codec::write_uleb128(out, v.len);
      codec::write_uleb128(out, keys.register_key(v.key));
      write_nested_value(out, v.value, keys);
      break;
    }
    case ValueTypeCode::TreeMoveByIndex: {
      const auto& v = std::get<BlockValue::TreeMoveByIndex>(p);
      codec::write_uleb128(out, v.target_idx);
      out.push_back(v.parent_flag);
      codec::write_uleb128(out, v.position);
      // The parent index exists only under flag 0, and the reader tests the same flag. Target 5,
      // position 2 and parent 3 give 05 00 02 03; with flag 1 the bytes end at 05 01 02.
      if (v.parent_flag == 0) codec::write_uleb128(out, v.parent_idx);
      break;
    }
    case ValueTypeCode::ElementMove: {
      const auto& v = std::get<BlockValue::ElementMove>(p);
      codec::write_uleb128(out, v.from);
      codec::write_uleb128(out, v.peer_idx);
      codec::write_uleb128(out, v.lamport);
      break;
    }
    case ValueTypeCode::ElementSet: {
      const auto& v = std::get<BlockValue::ElementSet>(p);
      codec::write_uleb128(out, v.peer_idx);
      codec::write_uleb128(out, v.lamport);
      write_nested_value(out, v.value, keys);
      break;
    }
    case ValueTypeCode::TreeMoveById: {
      const auto& v = std::get<BlockValue::TreeMoveById>(p);
      codec::write_uleb128(out, v.target_peer_idx);
      codec::write_uleb128(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v.target_counter)));
      codec::write_uleb128(out, v.position_idx);
      out.push_back(v.parent_flag);
      if (v.parent_flag == 0) {
        codec::write_uleb128(out, v.parent_peer_idx);
        codec::write_uleb128(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v.parent_counter)));
      }
      break;
    }
    case ValueTypeCode::Opaque: {
      const auto& v = std::get<BlockValue::Opaque>(p);
      write_bytes(out, v.bytes);
      // Setting bit 7 leaves the code in the low seven bits: code 18 returns 0x92, and decoding
      // masks it back to 18.
      return static_cast<std::uint8_t>(0x80 | v.code);
    }
  }
  return static_cast<std::uint8_t>(value.kind);
}

// Works without recursion: each open list or map is a Frame on the stack, each outer pass reads
// one kind byte, and a finished value is handed up until some parent still lacks elements. For 07
// 02 01 03 03 the first pass opens a frame, the second adds true, and the third adds 3, closes the
// list and returns it.
std::expected<SorvValue, SorvError> decode_nested_value(ByteView& cursor, const std::vector<InternalString>& keys,
                                                        PeerID peer, Counter counter) {
  Reader r{cursor};
  std::vector<Frame> stack;
  for (;;) {
    // The counter a container reference read now takes.
    Counter ref_counter = counter;
    if (!stack.empty()) {
      Frame& top = stack.back();
      // With op counter 10, a top-level list [ref, [ref, ref]] gives the first reference 10 and
      // the other two 11, since the inner frame inherits the counter of the slot it fills. Under a
      // top-level map every reference takes 10. The 64-bit sum cannot overflow before the cast.
      ref_counter = stack.size() == 1 && !top.is_map
                        ? clamp_cast<Counter>(static_cast<std::int64_t>(counter) + static_cast<std::int64_t>(top.list.size()))
                        : top.counter;
      if (top.is_map) {
        // A map entry starts with its key index, so the key is read before the kind byte. The
        // index comes from the input and must be checked before the table lookup.
        auto idx = r.varint();
        if (!idx || *idx >= keys.size()) return data_corruption();
        top.pending_key = std::string(keys[static_cast<std::size_t>(*idx)].as_str());
      }
    }
    auto kind = r.byte();
    if (!kind) return data_corruption();
    SorvValue value;
    switch (*kind) {
      case kNull: break;
      case kTrue: value = SorvValue::boolean(true); break;
      case kFalse: value = SorvValue::boolean(false); break;
      case kI64: {
        auto v = r.svarint();
        if (!v) return data_corruption();
        value = SorvValue::i64(*v);
        break;
      }
      case kF64: {
        auto v = r.f64_be();
        if (!v) return data_corruption();
        value = SorvValue::f64(*v);
        break;
      }
      case kStr: {
        auto v = r.text();
        if (!v) return data_corruption();
        value = SorvValue::string(std::string(*v));
        break;
      }
      case kBinary: {
        auto v = r.bytes();
        if (!v) return data_corruption();
        value = SorvValue::binary(Bytes(v->begin(), v->end()));
        break;
      }
      case kList:
      case kMap: {
        auto count = r.varint();
        if (!count || *count > kMaxNestedCount) return data_corruption();
        // An empty list or map is finished at once and takes no depth. As a frame it would start
        // with 0 remaining, and the decrement in the closing loop would wrap.
        if (*count > 0) {
          // The engine's recursive value walks (comparison, hashing,
          // release) bound how deep a value may nest.
          if (stack.size() >= SorvValue::kMaxCompactDepth) return data_corruption();
          Frame frame;
          frame.is_map = *kind == kMap;
          frame.remaining = *count;
          frame.counter = ref_counter;
          // Every element takes at least one byte.
          if (!frame.is_map) frame.list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, cursor.size())));
          stack.push_back(std::move(frame));
          continue;
        }
        value = *kind == kMap ? SorvValue::map({}) : SorvValue::list({});
        break;
      }
      case kContainer: {
        auto type = r.byte();
        if (!type) return data_corruption();
        value = ContainerID::normal(peer, ref_counter, ContainerType::from_wire_code(*type));
        break;
      }
      default: return data_corruption();
    }
    // Hand the finished value to its parents, closing those that are full.
    for (;;) {
      // With no open parent the value is the whole result; bytes after it stay in the cursor for
      // the next reader.
      if (stack.empty()) return value;
      Frame& top = stack.back();
      if (top.is_map) {
        // A repeated key overwrites the earlier entry but still uses up one of the announced
        // count. The moved-from pending_key is refilled before the next entry.
        top.map.insert_or_assign(std::move(top.pending_key), std::move(value));
      } else {
        top.list.push_back(std::move(value));
      }
      if (--top.remaining > 0) break;
      // The filled container becomes the value in hand, and the loop offers it to the frame below.
      // Its contents are moved out before pop_back destroys the frame.
      value = top.is_map ? SorvValue::map(std::move(top.map)) : SorvValue::list(std::move(top.list));
      stack.pop_back();
    }
  }
}

std::expected<std::string_view, SorvError> decode_text_value(ByteView& cursor) {
  Reader r{cursor};
  auto v = r.text();
  if (!v) return data_corruption();
  return *v;
}

// Key indexes are checked against the table here; peer, target, position and container numbers are
// passed on as read, so the caller has to check them against its own tables.
std::expected<BlockValue, SorvError> decode_operation_value(ByteView& cursor, std::uint8_t value_type,
                                                            const std::vector<InternalString>& keys, PeerID peer,
                                                            Counter counter) {
  Reader r{cursor};
  const ValueTypeCode kind = value_type_code_of(value_type);
  BlockValue out{kind, std::monostate{}};
  switch (kind) {
    case ValueTypeCode::Null:
    case ValueTypeCode::True:
    case ValueTypeCode::False:
    case ValueTypeCode::MapDelete:
    case ValueTypeCode::SpanDelete: return out;
    case ValueTypeCode::I64: {
      auto v = r.svarint();
      if (!v) return data_corruption();
      out.payload = *v;
      return out;
    }
    case ValueTypeCode::F64: {
      auto v = r.f64_be();
      if (!v) return data_corruption();
      out.payload = *v;
      return out;
    }
    case ValueTypeCode::Str: {
      auto v = r.text();
      if (!v) return data_corruption();
      out.payload = std::string(*v);
      return out;
    }
    case ValueTypeCode::Binary: {
      auto v = r.bytes();
      if (!v) return data_corruption();
      out.payload = Bytes(v->begin(), v->end());
      return out;
    }
    case ValueTypeCode::ContainerNumber: {
      auto v = r.varint();
      if (!v) return data_corruption();
      out.payload = *v;
      return out;
    }
    case ValueTypeCode::SmallInt: {
      auto v = r.svarint();
      if (!v) return data_corruption();
      out.payload = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
      return out;
    }
    case ValueTypeCode::Nested: {
      auto v = decode_nested_value(cursor, keys, peer, counter);
      if (!v) return std::unexpected(v.error());
      out.payload = std::move(*v);
      return out;
    }
    case ValueTypeCode::StyleBegin: {
      auto info = r.byte();
      if (!info) return data_corruption();
      auto len = r.varint32();
      auto key = r.varint();
      if (!len || !key || *key >= keys.size()) return data_corruption();
      auto value = decode_nested_value(cursor, keys, peer, counter);
      if (!value) return std::unexpected(value.error());
      out.payload = BlockValue::StyleBegin{*info, *len, keys[static_cast<std::size_t>(*key)], std::move(*value)};
      return out;
    }
    case ValueTypeCode::TreeMoveByIndex: {
      BlockValue::TreeMoveByIndex v;
      auto target = r.varint();
      // A failed read leaves each later step empty without reading on, so testing the last one,
      // position, covers all three.
      auto flag = target ? r.byte() : std::nullopt;
      auto position = flag ? r.varint() : std::nullopt;
      if (!position) return data_corruption();
      v.target_idx = *target;
      v.parent_flag = *flag;
      v.position = *position;
      if (*flag == 0) {
        auto parent = r.varint();
        if (!parent) return data_corruption();
        v.parent_idx = *parent;
      }
      out.payload = v;
      return out;
    }
    case ValueTypeCode::ElementMove: {
      auto from = r.varint32();
      auto peer_idx = from ? r.varint() : std::nullopt;
      auto lamport = peer_idx ? r.varint32() : std::nullopt;
      if (!lamport) return data_corruption();
      out.payload = BlockValue::ElementMove{*from, *peer_idx, *lamport};
      return out;
    }
    case ValueTypeCode::ElementSet: {
      auto peer_idx = r.varint();
      auto lamport = peer_idx ? r.varint32() : std::nullopt;
      if (!lamport) return data_corruption();
      auto value = decode_nested_value(cursor, keys, peer, counter);
      if (!value) return std::unexpected(value.error());
      out.payload = BlockValue::ElementSet{*peer_idx, *lamport, std::move(*value)};
      return out;
    }
    case ValueTypeCode::TreeMoveById: {
      BlockValue::TreeMoveById v;
      auto target_peer = r.varint();
      auto target_counter = target_peer ? r.varint32() : std::nullopt;
      auto position = target_counter ? r.varint() : std::nullopt;
      auto flag = position ? r.byte() : std::nullopt;
      if (!flag) return data_corruption();
      v.target_peer_idx = *target_peer;
      v.target_counter = static_cast<std::int32_t>(*target_counter);
      v.position_idx = *position;
      v.parent_flag = *flag;
      // Under any other flag the parent fields keep their initial values, and no bytes are read
      // for them.
      if (*flag == 0) {
        auto parent_peer = r.varint();
        auto parent_counter = parent_peer ? r.varint32() : std::nullopt;
        if (!parent_counter) return data_corruption();
        v.parent_peer_idx = *parent_peer;
        v.parent_counter = static_cast<std::int32_t>(*parent_counter);
      }
      out.payload = v;
      return out;
    }
    case ValueTypeCode::Opaque: {
      auto bytes = r.bytes();
      if (!bytes) return data_corruption();
      // Content of an unlisted kind is kept as raw bytes under its seven-bit code, so
      // write_block_value can write the same bytes again.
      out.payload = BlockValue::Opaque{static_cast<std::uint8_t>(value_type & 0x7F), Bytes(bytes->begin(), bytes->end())};
      return out;
    }
  }
  return data_corruption();
}

}  // namespace velkor::docengine
