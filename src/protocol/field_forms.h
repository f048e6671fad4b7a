// The field forms that records across the engine share with the events:
// the optional link kind, the base64 byte field and the `group_id` text
// field. Pure functions, thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"
#include "protocol/transport_type.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::protocol {

// The link's text form ("wifiDirect") as a JSON string, or null for none.
void write_optional_link_kind(platform::json::Writer& out, std::optional<protocol::TransportType> kind);

// null gives none; otherwise exactly one of the five text forms, case-sensitive.
std::expected<std::optional<protocol::TransportType>, platform::json::JsonError> read_optional_link_kind(
    const platform::json::Value& value);

// Standard padded base64 as a JSON string ("" for no bytes).
void write_base64_field(platform::json::Writer& out, ByteView bytes);

// A JSON string of canonical standard base64; a decoding fault is a custom
// error carrying the decoder's description.
std::expected<Bytes, platform::json::JsonError> read_base64_field(const platform::json::Value& value);

// Writes the member "group_id" with the id as its text value.
void write_group_id_field(platform::json::Writer& out, std::string_view group_id);

}  // namespace velkor::protocol
