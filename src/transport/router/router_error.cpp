/*
 * Renders a router error as text and wraps that text in a protocol error. Only display() crosses
 * over, so the kind survives there as wording alone.
 */
#include "transport/router/router_error.h"

#include "protocol/protocol_error.h"

namespace velkor::transport::router {

std::string RouterError::display() const {
  switch (kind) {
    case Kind::NoTransportAvailable:
      return "No transport available";
    case Kind::NoRelayAvailable:
      return "No relay available";
    case Kind::Transport:
      return "Transport error: " + text;
    case Kind::Core:
      return "Core error: " + text;
    case Kind::Other:
      return text;
  }
  // Reached only for a value outside the enumerators.
  return text;
}

protocol::ProtocolError to_protocol_error(const RouterError& error) {
  return protocol::ProtocolError::router(error.display());
}

}  // namespace velkor::transport::router
