// The BLE fragment frame, the external format both ends of a BLE link share:
//
//   offset        size       field
//   0             2          magic "VK" (0x56 0x4B)
//   2             1          version, 1
//   3             1          id_len
//   4             id_len     message id text (UTF-8)
//   4 + id_len    2          index, u16 little-endian, from 0
//   6 + id_len    2          count, u16 little-endian, same in every fragment
//   8 + id_len    2          payload_len, u16 little-endian
//   10 + id_len   payload_len  a slice of the message's transport encoding
//
// The payloads of fragments 0 .. count - 1 joined in index order are the
// message's transport encoding. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/base/bytes.h"
#include "transport/transport_error.h"

namespace velkor::transport::ble {

inline constexpr std::uint8_t kFragmentMagic0 = 0x56;  // 'V'
inline constexpr std::uint8_t kFragmentMagic1 = 0x4B;  // 'K'
inline constexpr std::uint8_t kFragmentVersion = 1;
// Header bytes besides the id.
inline constexpr std::size_t kFragmentFixedHeader = 10;
inline constexpr std::size_t kMaxFragmentIdLen = 255;
inline constexpr std::size_t kMaxFragmentPayload = 65'535;

// Largest frame, header included, for a peer with no stored size; also the
// floor below which a size report is refused.
inline constexpr std::uint32_t DEFAULT_MAX_FRAGMENT_SIZE = 185;
inline constexpr std::uint32_t MAX_PEER_MTU = 512;
inline constexpr std::uint16_t MAX_FRAGMENT_COUNT = 512;
// Payload bytes one assembly may hold, and the largest reassembled message.
inline constexpr std::uint64_t MAX_ASSEMBLY_BYTES = 1'048'576;

// A checked frame; the views borrow from the frame bytes.
struct FragmentView {
  std::string_view message_id;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  ByteView payload;
};

// Builds one frame at its exact final length. REQUIRES: id at most 255
// bytes, payload at most 65535 bytes.
Bytes encode_fragment(std::string_view message_id, std::uint16_t index, std::uint16_t count, ByteView payload);

// The frame checks, in order: length, magic, version, id length, UTF-8 id,
// payload length, count at most 512, index below count. Bytes after the
// payload are ignored.
std::expected<FragmentView, TransportError> parse_fragment(ByteView frame);

}  // namespace velkor::transport::ble
