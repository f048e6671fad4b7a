// Wire v1: the compact binary form of a Message (lead byte 0xF5, eighteen
// fields of varints, length-prefixed strings, option tags and raw UUIDs,
// then tagged extensions). Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/core_error.h"
#include "core/message.h"
#include "platform/base/bytes.h"

namespace velkor::core {

inline constexpr std::uint8_t kWireV1LeadByte = 0xF5;
// Extension tags.
inline constexpr std::uint16_t EXTENSION_CONTENT_TAIL = 1;   // decoded bytes of a base64 run cut from the content's end
inline constexpr std::uint16_t EXTENSION_REPLY_CONTEXT = 2;  // the reply context's JSON text

// Writes the message as it stands: callers remove media key material first.
// Fails only with CoreError::Serialization (which well-formed records never hit).
std::expected<Bytes, CoreError> encode_wire_v1(const Message& message);

// Decodes a whole frame, lead byte included. Fails with Deserialization,
// InvalidUserId or InvalidAppId; bytes after the last field are ignored.
std::expected<Message, CoreError> decode_wire_v1(ByteView frame);

struct Base64Tail {
  std::string_view prefix;  // the content before the run (borrowed from the input)
  Bytes bytes;              // the run, decoded
};

// The content-tail rule: a canonical, padded standard-base64 run of at
// least 64 characters (a multiple of 4) at the end of `content`, or nothing.
std::optional<Base64Tail> split_base64_tail(std::string_view content);

}  // namespace velkor::core
