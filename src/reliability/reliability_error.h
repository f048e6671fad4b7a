// ReliabilityError: the one error of the delivery reliability structures
// (acknowledgement waits, duplicate suppression, retries). Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/core_error.h"

namespace velkor::protocol {
class ProtocolError;
}

namespace velkor::reliability {

struct ReliabilityError {
  enum class Kind : std::uint8_t { AckTimeout = 0, Core = 1, LimitReached = 2 };

  Kind kind = Kind::LimitReached;
  std::string text;                     // AckTimeout: the message id; LimitReached: the whole text
  std::optional<core::CoreError> core;  // Core only

  static ReliabilityError ack_timeout(std::string message_id) { return {Kind::AckTimeout, std::move(message_id), {}}; }
  static ReliabilityError core_error(core::CoreError error) { return {Kind::Core, {}, std::move(error)}; }
  static ReliabilityError limit_reached(std::string text) { return {Kind::LimitReached, std::move(text), {}}; }

  // "ACK timeout for message {}", "Core error: {}", or the limit text alone.
  std::string display() const;

  friend bool operator==(const ReliabilityError&, const ReliabilityError&) = default;
};

// ProtocolError::Reliability carrying the display text
// ("Reliability error: " + display()).
protocol::ProtocolError to_protocol_error(const ReliabilityError& error);

}  // namespace velkor::reliability
