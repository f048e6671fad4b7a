// What a delivery acknowledgement frame says in its metadata: the id it
// acknowledges, how many hops that message travelled and the link it came
// in on. The proof that the acknowledger made it is read apart
// (mls/control/ack_proof.h). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/message.h"
#include "platform/codec/uuid.h"
#include "protocol/transport_type.h"

namespace velkor::engine {

struct AckFacts {
  platform::codec::Uuid acknowledged_id;
  std::uint8_t hop_count = 0;
  protocol::TransportType link = protocol::TransportType::Ble;
  friend bool operator==(const AckFacts&, const AckFacts&) = default;
};

// An optional "+" and then decimal digits only, at most 255; anything else
// (absent, empty, a sign alone, "-1", "256") counts as 0.
std::uint8_t parse_ack_hop_count(std::optional<std::string_view> text);

// The link name read leniently; absent or unknown is BLE.
protocol::TransportType parse_ack_transport(std::optional<std::string_view> text);

// None when "ack_for" is missing or is no UUID text.
std::optional<AckFacts> read_ack_facts(const core::Message& ack);

}  // namespace velkor::engine
