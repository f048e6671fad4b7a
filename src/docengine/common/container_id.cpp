/*
 * Converts container ids to and from two binary forms, and to text and hashes. The byte form
 * starts with the root flag and the type's wire code, while the compact form ends with the type's
 * order number, so the two are not interchangeable. container_id_from_bytes demands that the whole
 * input be one id; read_compact takes one id off the front and leaves the rest for the caller's
 * next read. Both check that a root name is valid UTF-8 before building the id.
 */
#include "docengine/common/container_id.h"

#include "platform/base/internal_fault.h"
#include "platform/codec/byte_io.h"
#include "platform/codec/leb128.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

using platform::codec::CodecError;

// One type byte, eight peer bytes and four counter bytes.
constexpr std::size_t kNormalBytesLen = 13;
constexpr std::uint8_t kRootFlag = 0x80;
constexpr char kDecodeFailed[] = "Decode container id failed";

std::expected<std::uint8_t, CodecError> read_byte(ByteView& input) {
  if (input.empty()) return std::unexpected(CodecError{CodecError::Kind::UnexpectedEnd, "unexpected end of input"});
  std::uint8_t b = input[0];
  input = input.subspan(1);
  return b;
}

}  // namespace

Bytes ContainerID::to_bytes() const {
  platform::codec::ByteWriter out;
  if (is_root_) {
    // A root List named "doc" has wire code 1, so it starts with 0x81, then the length 3, then the
    // three letters.
    Bytes head{static_cast<std::uint8_t>(kRootFlag | type_.to_wire_code())};
    platform::codec::write_uleb128(head, name_.size());
    return out.bytes(head).text(name_.as_str()).take();
  }
  // The cast keeps the counter's bit pattern, and the reader casts it back, so a negative counter
  // survives the round trip.
  return out.u8(type_.to_wire_code()).u64_le(peer_).u32_le(static_cast<std::uint32_t>(counter_)).take();
}

bool ContainerID::fits_state_key() const {
  // Normal ids take 13 bytes and always fit. A root name of 65,531 bytes needs a 3-byte length,
  // giving 1 + 3 + 65,531 = 65,535, which just fits; one byte more does not.
  return !is_root_ || 1 + platform::codec::uleb128_size(name_.size()) + name_.size() <= kMaxContainerIdBytes;
}

std::expected<ContainerID, SorvError> container_id_from_bytes(ByteView bytes) {
  auto failed = [] { return std::unexpected(SorvError::decode_error(kDecodeFailed)); };
  if (bytes.empty()) return failed();
  // The mask drops the root flag. A code of 6 or above is not an error here: it becomes an Unknown
  // type carrying that code.
  const ContainerType type = ContainerType::from_wire_code(bytes[0] & 0x7F);
  if ((bytes[0] & kRootFlag) == 0) {
    if (bytes.size() != kNormalBytesLen) return failed();
    std::uint64_t peer = 0;
    std::uint32_t counter = 0;
    // Byte i lands at bit 8 * i, so the result does not depend on the host's byte order.
    for (std::size_t i = 0; i < 8; ++i) peer |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
    for (std::size_t i = 0; i < 4; ++i) counter |= static_cast<std::uint32_t>(bytes[9 + i]) << (8 * i);
    return ContainerID::normal(peer, static_cast<Counter>(counter), type);
  }
  ByteView rest = bytes.subspan(1);
  auto len = platform::codec::read_uleb128_u64(rest);
  // Equality rejects both a truncated name and trailing bytes.
  if (!len || *len != rest.size()) return failed();
  std::string_view name = as_text(rest);
  if (!platform::text::is_valid_utf8(name)) return failed();
  return ContainerID::root(name, type);
}

ContainerID container_id_from_bytes_or_panic(ByteView bytes) {
  auto id = container_id_from_bytes(bytes);
  if (!id) throw InternalFault("called `Result::unwrap()` on an `Err` value: " + id.error().display());
  return std::move(*id);
}

void ContainerID::write_compact(Bytes& out) const {
  if (is_root_) {
    platform::codec::write_uleb128(out, 0);
    platform::codec::write_uleb128(out, name_.size());
    std::string_view name = name_.as_str();
    out.insert(out.end(), name.begin(), name.end());
  } else {
    platform::codec::write_uleb128(out, 1);
    platform::codec::write_uleb128(out, peer_);
    // Zigzag keeps small negative counters short: -1 becomes 1 and 1 becomes 2.
    platform::codec::write_uleb128(out, platform::codec::zigzag_encode(counter_));
  }
  // A Map is written as 1 here but as 0 in to_bytes.
  out.push_back(type_.to_order());
}

// On an error `input` may already have moved past the parts that were read, so a caller that wants
// to retry must keep its own copy of the view.
std::expected<ContainerID, platform::codec::CodecError> ContainerID::read_compact(ByteView& input) {
  auto variant = platform::codec::read_uleb128_u32(input);
  if (!variant) return std::unexpected(variant.error());
  if (*variant > 1) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidFormat, "unknown container id variant"});
  }
  if (*variant == 0) {
    auto len = platform::codec::read_uleb128_u64(input);
    if (!len) return std::unexpected(len.error());
    // Must come before first(), which requires the length to lie within the view.
    if (*len > input.size()) {
      return std::unexpected(CodecError{CodecError::Kind::UnexpectedEnd, "unexpected end of input"});
    }
    std::string_view name = as_text(input.first(*len));
    if (!platform::text::is_valid_utf8(name)) {
      return std::unexpected(CodecError{CodecError::Kind::InvalidCharacter, "invalid utf-8 in container name"});
    }
    // Only the view moves; `name` still points at the same bytes.
    input = input.subspan(*len);
    auto type = read_byte(input);
    if (!type) return std::unexpected(type.error());
    return ContainerID::root(name, ContainerType::from_order(*type));
  }
  auto peer = platform::codec::read_uleb128_u64(input);
  if (!peer) return std::unexpected(peer.error());
  auto counter = platform::codec::read_uleb128_u32(input);
  if (!counter) return std::unexpected(counter.error());
  auto type = read_byte(input);
  if (!type) return std::unexpected(type.error());
  return ContainerID::normal(*peer, static_cast<Counter>(platform::codec::zigzag_decode(*counter)),
                             ContainerType::from_order(*type));
}

std::string ContainerID::to_string() const {
  if (is_root_) return "cid:root-" + std::string(name_.as_str()) + ":" + type_.to_string();
  return "cid:" + id().to_string() + ":" + type_.to_string();
}

std::string ContainerID::debug_string() const {
  if (is_root_) return "Root(\"" + std::string(name_.as_str()) + "\" " + type_.to_string() + ")";
  return "Normal(" + type_.to_string() + " " + id().to_string() + ")";
}

void ContainerID::hash_into(FxHasher& hasher) const {
  if (is_root_) {
    // The leading 0 or 1 separates root ids from normal ones. What follows uses the same fields as
    // operator==, so equal ids hash alike.
    hasher.add(0).add_str(name_.as_str());
  } else {
    hasher.add(1).add(peer_).add(static_cast<std::uint32_t>(counter_));
  }
  hasher.add(type_.kind_index());
  // Tells apart unknown types, which share one kind index.
  if (type_.is_unknown()) hasher.add(type_.unknown_code());
}

}  // namespace velkor::docengine
