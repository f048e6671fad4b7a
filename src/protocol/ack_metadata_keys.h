// The metadata keys of a delivery acknowledgement frame: the id it
// acknowledges, how many hops that message travelled and the link it came
// in on. A frame holding "ack_for" is an acknowledgement.
#pragma once

#include <string_view>

namespace velkor::protocol {

inline constexpr std::string_view kAckForKey = "ack_for";
inline constexpr std::string_view kAckHopCountKey = "ack_hop_count";
inline constexpr std::string_view kAckTransportKey = "ack_transport";

}  // namespace velkor::protocol
