// RouterError: the error type of the routing component, carried inside
// ProtocolError::Router. Value type.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::protocol {
class ProtocolError;
}

namespace velkor::transport::router {

struct RouterError {
  enum class Kind : std::uint8_t { NoTransportAvailable = 0, NoRelayAvailable = 1, Transport = 2, Core = 3, Other = 4 };

  Kind kind = Kind::Other;
  // Transport: the link error's display text; Core: the core error's
  // display text; Other: the whole text.
  std::string text;

  // "No transport available", "No relay available", "Transport error: {}",
  // "Core error: {}", or the text alone.
  std::string display() const;

  friend bool operator==(const RouterError&, const RouterError&) = default;
};

// ProtocolError::Router carrying the display text.
protocol::ProtocolError to_protocol_error(const RouterError& error);

}  // namespace velkor::transport::router
