/*
 * Words each kind of error for display and hands that text to the protocol's own error type.
 */
#include "reliability/reliability_error.h"

#include "protocol/protocol_error.h"

namespace velkor::reliability {

std::string ReliabilityError::display() const {
  switch (kind) {
    case Kind::AckTimeout:
      return "ACK timeout for message " + text;
    case Kind::Core:
      // Without an inner error the prefix stands alone.
      return "Core error: " + (core ? core->display() : std::string());
    case Kind::LimitReached:
      return text;
  }
  return text;
}

protocol::ProtocolError to_protocol_error(const ReliabilityError& error) {
  return protocol::ProtocolError::reliability(error.display());
}

}  // namespace velkor::reliability
