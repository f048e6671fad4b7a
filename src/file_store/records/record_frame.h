// The record framing both stores keep an entry in:
//   "VKS1" | type length u16 BE | key length u16 BE | type | key | value
// Type and key are UTF-8 of at most 4096 bytes; the value is at most 8 MiB.
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::file_store {

inline constexpr std::string_view kRecordFrameMagic = "VKS1";
inline constexpr std::size_t kRecordFrameHeaderSize = 8;
inline constexpr std::size_t kFrameNameLimit = 4096;
inline constexpr std::size_t kFrameValueLimit = 8388608;

// The framed bytes (allocated once at their final size, so a caller can wipe
// them completely), or the refusal's text: "key type or key id exceeds 4096
// bytes", "record is {} bytes, over the 8388608 byte limit" or "key type or
// key id is not UTF-8 text".
std::expected<Bytes, std::string> frame_record(std::string_view type, std::string_view key, ByteView value);

struct RecordFrame {
  std::string_view type;  // borrowed from the parsed buffer
  std::string_view key;
  std::size_t value_offset = 0;
};

// The size of the header and both names announced by a record's first 8
// bytes (nothing when fewer are given); says nothing about validity.
std::optional<std::size_t> frame_names_end(ByteView first_bytes);

// Nothing when the buffer is shorter than 8 bytes, the magic differs, a
// length exceeds 4096, the buffer is shorter than the names, or a name is
// not UTF-8. The value is everything from value_offset on.
std::optional<RecordFrame> parse_record_frame(ByteView bytes);

}  // namespace velkor::file_store
