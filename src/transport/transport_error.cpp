/*
 * Builds the link errors that carry more than text, and turns an error into its display text, its
 * stable code and a protocol error. The kind decides which payload fields mean anything, so a new
 * kind needs a case in both display() and code().
 */
#include "transport/transport_error.h"

#include <fmt/format.h>

#include "core/message_json.h"
#include "protocol/protocol_error.h"

namespace velkor::transport {

TransportError TransportError::core(core::CoreError error) {
  // The text stays empty because display() reads the wrapped error instead.
  TransportError e(Kind::Core, {});
  e.core_ = std::move(error);
  return e;
}

TransportError TransportError::too_large(std::uint64_t size, std::uint64_t limit) {
  // Size and limit are kept as numbers and formatted only in display(); for other kinds both stay
  // 0.
  TransportError e(Kind::MessageTooLarge, {});
  e.size_ = size;
  e.limit_ = limit;
  return e;
}

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::TransportNotAvailable:
      return "Transport not available: " + text_;
    case Kind::PeerNotReachable:
      return "Peer not reachable: " + text_;
    case Kind::SendFailed:
      return "Send failed: " + text_;
    case Kind::ReceiveFailed:
      return "Receive failed: " + text_;
    case Kind::ConfigurationError:
      return "Configuration error: " + text_;
    case Kind::SerializationError:
      return "Serialization error: " + text_;
    case Kind::Core:
      // The check avoids dereferencing an empty optional; without a wrapped error only the prefix
      // is printed.
      return "Core error: " + (core_ ? core_->display() : std::string());
    case Kind::MessageTooLarge:
      return fmt::format("Message too large: {} bytes exceeds limit of {} bytes", size_, limit_);
    case Kind::CryptoError:
      return "Crypto error: " + text_;
    case Kind::Other:
      return text_;
  }
  return text_;
}

std::string_view TransportError::code() const {
  switch (kind_) {
    case Kind::TransportNotAvailable:
      return "TRANSPORT_NOT_AVAILABLE";
    case Kind::PeerNotReachable:
      return "PEER_NOT_REACHABLE";
    case Kind::SendFailed:
      return "SEND_FAILED";
    case Kind::ReceiveFailed:
      return "RECEIVE_FAILED";
    case Kind::ConfigurationError:
      return "CONFIGURATION_ERROR";
    case Kind::SerializationError:
      return "SERIALIZATION_ERROR";
    case Kind::Core:
      return "CORE_ERROR";
    case Kind::MessageTooLarge:
      return "MESSAGE_TOO_LARGE";
    case Kind::CryptoError:
      return "CRYPTO_ERROR";
    case Kind::Other:
      return "OTHER";
  }
  // Reached only for a value outside the enumerators, which then reports as OTHER.
  return "OTHER";
}

TransportError transport_error_from(const core::MessageFormError& error) {
  // A wrapped core error is passed on whole, so core_error() can still return it; the other kind
  // keeps just its text.
  if (error.kind == core::MessageFormError::Kind::Core) return TransportError::core(error.core);
  return TransportError::serialization(error.text);
}

protocol::ProtocolError to_protocol_error(const TransportError& error) {
  // The code is copied into a string of its own next to the display text, so the kind stays
  // machine-readable after conversion.
  return protocol::ProtocolError::transport(std::string(error.code()), error.display());
}

}  // namespace velkor::transport
