// The log target of DORS and the way its records print link kinds.
// Constants and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "transport/transport_type.h"

namespace velkor::router {

inline constexpr std::string_view kLogTarget = "velkor_router::dors";

inline platform::log::Field kind_field(std::string name, transport::TransportType kind) {
  return {std::move(name), std::string(transport::transport_variant_name(kind))};
}

// "None" or "Some(BLE)".
inline platform::log::Field kind_field(std::string name, std::optional<transport::TransportType> kind) {
  return {std::move(name),
          kind ? "Some(" + std::string(transport::transport_variant_name(*kind)) + ")" : std::string("None")};
}

}  // namespace velkor::router
