// The log target of DORS and the way its records print link kinds.
// Constants and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "protocol/transport_type.h"

namespace velkor::transport::router {

inline constexpr std::string_view kLogTarget = "velkor_router::dors";

inline platform::log::Field kind_field(std::string name, protocol::TransportType kind) {
  return {std::move(name), std::string(protocol::transport_variant_name(kind))};
}

// "None" or "Some(BLE)".
inline platform::log::Field kind_field(std::string name, std::optional<protocol::TransportType> kind) {
  return {std::move(name),
          kind ? "Some(" + std::string(protocol::transport_variant_name(*kind)) + ")" : std::string("None")};
}

}  // namespace velkor::transport::router
