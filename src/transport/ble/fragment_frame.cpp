/*
 * Writes and reads a single BLE fragment as bytes. Oversized input to the encoder is treated as a
 * fault of the caller, while the parser answers a bad frame with an error. The parser proves each
 * length before it reads the bytes that length covers, so its checks cannot be reordered freely.
 */
#include "transport/ble/fragment_frame.h"

#include <fmt/format.h>

#include "platform/base/internal_fault.h"
#include "platform/codec/byte_io.h"
#include "platform/text/utf8.h"

namespace velkor::transport::ble {

namespace {

// Low byte first: 0x34 then 0x12 gives 0x1234. The caller must already know that offset + 1 lies
// inside the view.
std::uint16_t u16_at(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::unexpected<TransportError> refuse(std::string text) { return std::unexpected(TransportError::other(std::move(text))); }

}  // namespace

Bytes encode_fragment(std::string_view message_id, std::uint16_t index, std::uint16_t count, ByteView payload) {
  fault_unless(message_id.size() <= kMaxFragmentIdLen && payload.size() <= kMaxFragmentPayload,
               "fragment id or payload exceeds its length field");
  Bytes frame;
  frame.reserve(kFragmentFixedHeader + message_id.size() + payload.size());
  platform::codec::ByteWriter out(std::move(frame));
  out.u8(kFragmentMagic0)
      .u8(kFragmentMagic1)
      .u8(kFragmentVersion)
      .u8(static_cast<std::uint8_t>(message_id.size()))
      .text(message_id)
      .u16_le(index)
      .u16_le(count)
      .u16_le(static_cast<std::uint16_t>(payload.size()))
      .bytes(payload);
  return out.take();
}

std::expected<FragmentView, TransportError> parse_fragment(ByteView frame) {
  if (frame.size() < kFragmentFixedHeader) return refuse("Fragment too short");
  if (frame[0] != kFragmentMagic0 || frame[1] != kFragmentMagic1) return refuse("Invalid fragment magic");
  if (frame[2] != kFragmentVersion) return refuse(fmt::format("Unsupported fragment version {}", frame[2]));
  const std::size_t id_len = frame[3];
  // The fixed 10 bytes include the three u16 fields behind the id, so passing this puts all of
  // them in range. With an id_len of 5 the frame needs 15 bytes, and payload_len is read from
  // offsets 13 and 14.
  if (frame.size() < id_len + kFragmentFixedHeader) return refuse("Fragment truncated (id)");
  const ByteView id = frame.subspan(4, id_len);
  if (!platform::text::is_valid_utf8(id)) return refuse("Invalid UTF-8 in message ID");
  const std::size_t payload_len = u16_at(frame, 8 + id_len);
  if (frame.size() < id_len + kFragmentFixedHeader + payload_len) return refuse("Fragment truncated (data)");
  FragmentView view;
  view.message_id = as_text(id);
  view.index = u16_at(frame, 4 + id_len);
  view.count = u16_at(frame, 6 + id_len);
  view.payload = frame.subspan(kFragmentFixedHeader + id_len, payload_len);
  if (view.count > MAX_FRAGMENT_COUNT) return refuse("Fragment count exceeds maximum");
  // A count of 0 is refused here as well, since no index is below it.
  if (view.index >= view.count) return refuse("Fragment index out of range");
  return view;
}

}  // namespace velkor::transport::ble
