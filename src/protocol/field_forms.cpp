/*
 * Converts single field values between their C++ and JSON forms, so that different records can
 * share one spelling. The writers append to a writer owned by the caller, while the readers check
 * the JSON type first and hand back either the value or a JsonError. No state is kept between
 * calls.
 */
#include "protocol/field_forms.h"

#include "platform/codec/base64.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace velkor::protocol {

namespace json = platform::json;
using protocol::TransportType;

void write_optional_link_kind(json::Writer& out, std::optional<TransportType> kind) {
  if (kind) {
    out.string(protocol::transport_text(*kind));
  } else {
    // Only a value is written here, so the caller's key must already be out; null keeps that key
    // from standing without a value.
    out.null();
  }
}

std::expected<std::optional<TransportType>, json::JsonError> read_optional_link_kind(const json::Value& value) {
  // An empty optional is a success here, distinct from the error returned for a wrong type or an
  // unknown text.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "enum TransportType"));
  if (auto kind = protocol::transport_from_text(value.as_string())) return kind;
  using protocol::transport_text;
  // This list only feeds the error message; a new transport kind has to be added here by hand.
  return std::unexpected(json::unknown_variant(
      value.as_string(), {transport_text(TransportType::Internet), transport_text(TransportType::Ble),
                          transport_text(TransportType::WifiDirect), transport_text(TransportType::Reticulum),
                          transport_text(TransportType::Nostr)}));
}

void write_base64_field(json::Writer& out, ByteView bytes) { out.string(platform::codec::base64_standard(bytes)); }

std::expected<Bytes, json::JsonError> read_base64_field(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a base64 string"));
  auto bytes = platform::codec::base64_decode(value.as_string());
  if (!bytes) return std::unexpected(json::custom_error(bytes.error().display()));
  return std::move(*bytes);
}

void write_group_id_field(json::Writer& out, std::string_view group_id) { out.key("group_id").string(group_id); }

}  // namespace velkor::protocol
