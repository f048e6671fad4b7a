/*
 * Builds byte strings for signing in which each prefixed field carries its own length. The control
 * and gateway payloads differ in tag and field list, and all go through the span overload of
 * canonical_payload. An oversized field comes back as an error that the callers pass on.
 */
#include "sealed/canonical_payload.h"


#include "core/message.h"
#include "platform/codec/byte_io.h"

namespace velkor::sealed {

namespace codec = platform::codec;

std::expected<Bytes, SealedError> canonical_payload(std::string_view tag, std::span<const ByteView> fields) {
  std::size_t total = tag.size();
  for (ByteView field : fields) {
    // The length is written as a u32, so a larger size would be cut short by the cast below.
    if (field.size() > kMaxCanonicalFieldBytes) return std::unexpected(SealedError::field_too_large(field.size()));
    total += 4 + field.size();
  }
  Bytes buffer;
  buffer.reserve(total);
  codec::ByteWriter out(std::move(buffer));
  out.text(tag);
  // The field "ab" becomes 00 00 00 02 61 62. The lengths keep "ab", "c" distinct from "a", "bc".
  for (ByteView field : fields) out.u32_be(static_cast<std::uint32_t>(field.size())).bytes(field);
  return out.take();
}

std::expected<Bytes, SealedError> canonical_payload(std::string_view tag, std::initializer_list<ByteView> fields) {
  return canonical_payload(tag, std::span<const ByteView>(fields.begin(), fields.size()));
}

std::expected<Bytes, SealedError> control_payload_v1(const core::Message& message) {
  // Named so that the text outlives the view of it passed below.
  const std::string id = message.id.to_string();
  return canonical_payload(kControlTagV1,
                           {as_bytes(message.sender), as_bytes(id), as_bytes(message.recipient), as_bytes(message.content)});
}

std::expected<Bytes, SealedError> control_payload_v2(const core::Message& message) {
  const std::string id = message.id.to_string();
  codec::ByteWriter timestamp;
  timestamp.u64_be(static_cast<std::uint64_t>(message.timestamp));
  return canonical_payload(kControlTagV2, {as_bytes(message.sender), as_bytes(id), as_bytes(message.recipient),
                                           as_bytes(message.content), timestamp.view()});
}

std::expected<Bytes, SealedError> gateway_proof_payload(std::string_view address, ByteView challenge) {
  auto payload = canonical_payload(kGatewayProofTag, {as_bytes(address)});
  if (!payload) return payload;
  // The challenge needs no length because it comes last and runs to the end of the payload.
  payload->insert(payload->end(), challenge.begin(), challenge.end());
  return payload;
}

}  // namespace velkor::sealed
