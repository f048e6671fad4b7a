/*
 * Packs a record's type, key and value into one buffer and reads the names back out. Framing
 * checks sizes and text encoding before it allocates, by the same rules the parser applies later.
 * Parsing checks each length before touching the bytes it covers and returns views into the input,
 * which must outlive them.
 */
#include "file_store/records/record_frame.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/text/utf8.h"

namespace velkor::file_store {
namespace {

// Keeps only the low 16 bits, which the name limit of 4096 makes sufficient. 300 is stored as 0x01
// 0x2C and read back as 256 + 44.
void put_u16_be(std::uint8_t* out, std::size_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

std::size_t get_u16_be(const std::uint8_t* in) { return (std::size_t{in[0]} << 8) | in[1]; }

}  // namespace

std::expected<Bytes, std::string> frame_record(std::string_view type, std::string_view key, ByteView value) {
  if (type.size() > kFrameNameLimit || key.size() > kFrameNameLimit) {
    return std::unexpected(fmt::format("key type or key id exceeds {} bytes", kFrameNameLimit));
  }
  if (value.size() > kFrameValueLimit) {
    return std::unexpected(fmt::format("record is {} bytes, over the {} byte limit", value.size(), kFrameValueLimit));
  }
  // A name the parser would refuse must not be stored: it could never be read back.
  if (!platform::text::is_valid_utf8(type) || !platform::text::is_valid_utf8(key)) {
    return std::unexpected(std::string("key type or key id is not UTF-8 text"));
  }
  Bytes framed(kRecordFrameHeaderSize + type.size() + key.size() + value.size());
  std::uint8_t* out = framed.data();
  std::memcpy(out, kRecordFrameMagic.data(), kRecordFrameMagic.size());
  put_u16_be(out + 4, type.size());
  put_u16_be(out + 6, key.size());
  out += kRecordFrameHeaderSize;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!type.empty()) std::memcpy(out, type.data(), type.size());
  out += type.size();
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out += key.size();
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  return framed;
}

std::optional<std::size_t> frame_names_end(ByteView first_bytes) {
  if (first_bytes.size() < kRecordFrameHeaderSize) return std::nullopt;
  // Type length 5 and key length 10 give 8 + 5 + 10 = 23. The lengths are not checked here, so the
  // result can reach 8 + 2 * 65535 = 131078 and the caller must cap it.
  return kRecordFrameHeaderSize + get_u16_be(first_bytes.data() + 4) + get_u16_be(first_bytes.data() + 6);
}

std::optional<RecordFrame> parse_record_frame(ByteView bytes) {
  if (bytes.size() < kRecordFrameHeaderSize) return std::nullopt;
  if (as_text(bytes.first(4)) != kRecordFrameMagic) return std::nullopt;
  const std::size_t type_size = get_u16_be(bytes.data() + 4);
  const std::size_t key_size = get_u16_be(bytes.data() + 6);
  if (type_size > kFrameNameLimit || key_size > kFrameNameLimit) return std::nullopt;
  if (bytes.size() < kRecordFrameHeaderSize + type_size + key_size) return std::nullopt;
  const std::string_view type = as_text(bytes.subspan(kRecordFrameHeaderSize, type_size));
  const std::string_view key = as_text(bytes.subspan(kRecordFrameHeaderSize + type_size, key_size));
  if (!platform::text::is_valid_utf8(type) || !platform::text::is_valid_utf8(key)) return std::nullopt;
  return RecordFrame{type, key, kRecordFrameHeaderSize + type_size + key_size};
}

}  // namespace velkor::file_store
