// The compact form of SorvValue. Counts read from the input never decide
// how much memory is reserved beyond fixed caps.
#include <algorithm>
#include <bit>

#include "docengine/common/sorv_value.h"
#include "platform/codec/leb128.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

using platform::codec::CodecError;
namespace codec = platform::codec;

// These numbers are the written format and must keep their values. They differ from
// SorvValue::Kind after I64: String is 4 here but 5 there, and Binary is 8 here but 4 there, so
// kind() cannot serve as the tag.
enum Tag : std::uint32_t { kNull, kBool, kDouble, kI64, kString, kList, kMap, kContainer, kBinary };

// Limits only the memory reserved up front; longer lists are still read in full and grow as items
// arrive.
constexpr std::size_t kMaxListReserve = 43690;

std::unexpected<CodecError> fail(CodecError::Kind kind, std::string message) {
  return std::unexpected(CodecError{kind, std::move(message)});
}
std::unexpected<CodecError> unexpected_end() {
  return fail(CodecError::Kind::UnexpectedEnd, "unexpected end of input");
}

void write_bytes(Bytes& out, ByteView bytes) {
  codec::write_uleb128(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the tag, then the payload, calling itself for the items of lists and maps. read_value()
// must accept exactly this layout, so the two change together.
void write_value(const SorvValue& value, Bytes& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          codec::write_uleb128(out, kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          codec::write_uleb128(out, kBool);
          out.push_back(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, double>) {
          codec::write_uleb128(out, kDouble);
          const auto bits = std::bit_cast<std::uint64_t>(v);
          // Lowest byte first, whatever the byte order of the machine: 1.0 becomes six zero bytes,
          // then F0 and 3F.
          for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          codec::write_uleb128(out, kI64);
          // Zigzag keeps small negative numbers short: -1 maps to 1 and 1 maps to 2, so I64 -1 is
          // written as the bytes 03 01.
          codec::write_uleb128(out, codec::zigzag_encode(v));
        } else if constexpr (std::is_same_v<T, SorvStringValue>) {
          codec::write_uleb128(out, kString);
          write_bytes(out, as_bytes(v.str()));
        } else if constexpr (std::is_same_v<T, SorvListValue>) {
          codec::write_uleb128(out, kList);
          codec::write_uleb128(out, v.values().size());
          for (const SorvValue& item : v.values()) write_value(item, out);
        } else if constexpr (std::is_same_v<T, SorvMapValue>) {
          codec::write_uleb128(out, kMap);
          codec::write_uleb128(out, v.entries().size());
          // Entries go out in the map's sorted key order, so insertion order does not affect the
          // bytes.
          for (const auto& [key, item] : v.entries()) {
            write_bytes(out, as_bytes(key));
            write_value(item, out);
          }
        } else if constexpr (std::is_same_v<T, ContainerID>) {
          codec::write_uleb128(out, kContainer);
          v.write_compact(out);
        } else {
          codec::write_uleb128(out, kBinary);
          write_bytes(out, v.bytes());
        }
      },
      value.variant());
}

// A length-prefixed byte string borrowed from the input.
std::expected<ByteView, CodecError> read_bytes(ByteView& input) {
  auto len = codec::read_uleb128_u64(input);
  if (!len) return std::unexpected(len.error());
  // Must come before first() and subspan(), which require a length within the view. The returned
  // view lives only as long as the input's bytes.
  if (*len > input.size()) return unexpected_end();
  ByteView out = input.first(*len);
  input = input.subspan(*len);
  return out;
}

std::expected<std::string, CodecError> read_text(ByteView& input) {
  auto bytes = read_bytes(input);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked here for both string values and map keys, so neither is built from invalid UTF-8.
  if (!platform::text::is_valid_utf8(*bytes)) return fail(CodecError::Kind::InvalidCharacter, "invalid utf-8");
  return std::string(as_text(*bytes));
}

// Reads one value and moves input past it. The first error ends the whole read and is passed up
// through each level, and whatever was built so far is dropped.
std::expected<SorvValue, CodecError> read_value(ByteView& input, std::size_t depth) {
  // The root has depth 0 and each list or map adds one, so depth 512 is still read and 513 is
  // refused before its tag is looked at.
  if (depth > SorvValue::kMaxCompactDepth) return fail(CodecError::Kind::InvalidFormat, "value nested too deeply");
  auto tag = codec::read_uleb128_u32(input);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kNull: return SorvValue::null();
    case kBool: {
      if (input.empty()) return unexpected_end();
      const std::uint8_t b = input[0];
      input = input.subspan(1);
      // Only 0 and 1 are accepted. The byte is already consumed when this fails.
      if (b > 1) return fail(CodecError::Kind::InvalidFormat, "invalid bool byte " + std::to_string(b));
      return SorvValue::boolean(b == 1);
    }
    case kDouble: {
      if (input.size() < 8) return unexpected_end();
      std::uint64_t bits = 0;
      // Each byte is widened to 64 bits before the shift, which reaches 56 and would not fit an
      // int.
      for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(input[i]) << (8 * i);
      input = input.subspan(8);
      return SorvValue::f64(std::bit_cast<double>(bits));
    }
    case kI64: {
      auto v = codec::read_uleb128_u64(input);
      if (!v) return std::unexpected(v.error());
      return SorvValue::i64(codec::zigzag_decode(*v));
    }
    case kString: {
      auto text = read_text(input);
      if (!text) return std::unexpected(text.error());
      return SorvValue::string(std::move(*text));
    }
    case kList: {
      auto count = codec::read_uleb128_u64(input);
      if (!count) return std::unexpected(count.error());
      std::vector<SorvValue> items;
      // Every element takes at least one byte.
      if (*count <= input.size()) items.reserve(std::min<std::uint64_t>(*count, kMaxListReserve));
      // A count beyond the remaining bytes is not rejected up front; nothing is reserved for it,
      // and the loop stops with an error once an item cannot be read.
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto item = read_value(input, depth + 1);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      return SorvValue::list(std::move(items));
    }
    case kMap: {
      auto count = codec::read_uleb128_u64(input);
      if (!count) return std::unexpected(count.error());
      SorvMap entries;
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto key = read_text(input);
        if (!key) return std::unexpected(key.error());
        auto item = read_value(input, depth + 1);
        if (!item) return std::unexpected(item.error());
        // A repeated key replaces the earlier item, so the last one wins and the map can end up
        // with fewer entries than count.
        entries.insert_or_assign(std::move(*key), std::move(*item));
      }
      return SorvValue::map(std::move(entries));
    }
    case kContainer: {
      auto id = ContainerID::read_compact(input);
      if (!id) return std::unexpected(id.error());
      return SorvValue(std::move(*id));
    }
    case kBinary: {
      auto bytes = read_bytes(input);
      if (!bytes) return std::unexpected(bytes.error());
      // Copies the borrowed bytes, so the value does not depend on the input buffer.
      return SorvValue::binary(Bytes(bytes->begin(), bytes->end()));
    }
    default: return fail(CodecError::Kind::InvalidFormat, "invalid value tag " + std::to_string(*tag));
  }
}

}  // namespace

void SorvValue::write_compact(Bytes& out) const { write_value(*this, out); }

// Bytes after the value stay in input for the caller. After an error, input may already have moved
// past part of the value.
std::expected<SorvValue, CodecError> SorvValue::read_compact(ByteView& input) { return read_value(input, 0); }

}  // namespace velkor::docengine
