// TransportStatus: the state a link reports; only Available lets it take
// traffic. Pure constexpr functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::transport {

enum class TransportStatus : std::uint8_t {
  Available = 0,
  Unavailable = 1,
  Connecting = 2,
  Disconnected = 3,
  Error = 4,
};

// "Available", "Unavailable", "Connecting", "Disconnected", "Error" (both the
// display and the debug form).
constexpr std::string_view status_name(TransportStatus status) {
  switch (status) {
    case TransportStatus::Available:
      return "Available";
    case TransportStatus::Unavailable:
      return "Unavailable";
    case TransportStatus::Connecting:
      return "Connecting";
    case TransportStatus::Disconnected:
      return "Disconnected";
    case TransportStatus::Error:
      return "Error";
  }
  return "Error";
}

}  // namespace velkor::transport
