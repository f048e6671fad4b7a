// The canonical signed payload: a domain tag followed by length-prefixed
// fields (u32 big-endian), and the control-message and gateway-proof
// payloads built on it. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "sealed/sealed_error.h"

namespace velkor::core {
struct Message;
}

namespace velkor::sealed {

inline constexpr std::string_view kControlTagV1 = "velkor-ctrl-v1";
inline constexpr std::string_view kControlTagV2 = "velkor-ctrl-v2";
inline constexpr std::string_view kGatewayProofTag = "velkor-gateway-addr-v1";
inline constexpr std::uint64_t kMaxCanonicalFieldBytes = 0xFFFFFFFFu;

// tag ‖ (len ‖ field)...; a field longer than 4294967295 bytes fails with
// FieldTooLarge before anything is allocated.
std::expected<Bytes, SealedError> canonical_payload(std::string_view tag, std::span<const ByteView> fields);
std::expected<Bytes, SealedError> canonical_payload(std::string_view tag, std::initializer_list<ByteView> fields);

// Sender, message id (lower-case hyphenated), recipient, content.
std::expected<Bytes, SealedError> control_payload_v1(const core::Message& message);
// The same four fields under the v2 tag, then the timestamp as 8 bytes
// big-endian two's complement.
std::expected<Bytes, SealedError> control_payload_v2(const core::Message& message);

// The address as one length-prefixed field, then the challenge raw.
std::expected<Bytes, SealedError> gateway_proof_payload(std::string_view address, ByteView challenge);

}  // namespace velkor::sealed
