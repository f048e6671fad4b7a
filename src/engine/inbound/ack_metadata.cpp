/*
 * Reads from an acknowledgement's metadata which message it confirms, over how many hops and on
 * which link. Only the message id is essential: without a valid one there is no result, while a
 * bad hop count falls back to 0.
 */
#include "engine/inbound/ack_metadata.h"

#include "protocol/ack_metadata_keys.h"

namespace velkor::engine {

namespace {

// The view points into the message's own metadata, so it must not outlive the message.
std::optional<std::string_view> metadata_value(const core::Message& message, std::string_view key) {
  const auto found = message.metadata.find(std::string(key));
  if (found == message.metadata.end()) return std::nullopt;
  return std::string_view(found->second);
}

}  // namespace

std::uint8_t parse_ack_hop_count(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value from overflowing on long input: "+12" gives 12, while
    // "256" and "1x" give 0.
    if (value > 255) return 0;
  }
  return static_cast<std::uint8_t>(value);
}

protocol::TransportType parse_ack_transport(std::optional<std::string_view> text) {
  // A missing name counts as Ble.
  return text ? protocol::transport_type_from_name(*text) : protocol::TransportType::Ble;
}

std::optional<AckFacts> read_ack_facts(const core::Message& ack) {
  const std::optional<std::string_view> ack_for = metadata_value(ack, protocol::kAckForKey);
  if (!ack_for) return std::nullopt;
  auto id = platform::codec::Uuid::parse(*ack_for);
  if (!id) return std::nullopt;
  return AckFacts{.acknowledged_id = *id,
                  .hop_count = parse_ack_hop_count(metadata_value(ack, protocol::kAckHopCountKey)),
                  .link = parse_ack_transport(metadata_value(ack, protocol::kAckTransportKey))};
}

}  // namespace velkor::engine
