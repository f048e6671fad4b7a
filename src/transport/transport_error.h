// TransportError: the one error of every link operation, ten kinds with a
// display text and an upper snake case code each, and its explicit
// conversions from the message forms' error and into ProtocolError.
// Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace velkor::core {
struct MessageFormError;
}
namespace velkor::protocol {
class ProtocolError;
}

namespace velkor::transport {

inline constexpr std::uint64_t MAX_INGRESS_BYTES = 1'048'576;

class TransportError {
 public:
  enum class Kind : std::uint8_t {
    TransportNotAvailable = 0,
    PeerNotReachable = 1,
    SendFailed = 2,
    ReceiveFailed = 3,
    ConfigurationError = 4,
    SerializationError = 5,
    Core = 6,
    MessageTooLarge = 7,
    CryptoError = 8,
    Other = 9,
  };

  static TransportError not_available(std::string text) { return {Kind::TransportNotAvailable, std::move(text)}; }
  static TransportError peer_not_reachable(std::string text) { return {Kind::PeerNotReachable, std::move(text)}; }
  static TransportError send_failed(std::string text) { return {Kind::SendFailed, std::move(text)}; }
  static TransportError receive_failed(std::string text) { return {Kind::ReceiveFailed, std::move(text)}; }
  static TransportError configuration(std::string text) { return {Kind::ConfigurationError, std::move(text)}; }
  static TransportError serialization(std::string text) { return {Kind::SerializationError, std::move(text)}; }
  static TransportError core(core::CoreError error);
  static TransportError too_large(std::uint64_t size, std::uint64_t limit);
  static TransportError crypto(std::string text) { return {Kind::CryptoError, std::move(text)}; }
  static TransportError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text payload (empty for Core and MessageTooLarge).
  const std::string& text() const { return text_; }
  // Core only.
  const std::optional<core::CoreError>& core_error() const { return core_; }
  // MessageTooLarge only.
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }

  // "Peer not reachable: BLE: p1 is not a connected peer", "Message too
  // large: 1048577 bytes exceeds limit of 1048576 bytes", ...
  std::string display() const;
  // "TRANSPORT_NOT_AVAILABLE" ... "OTHER"
  std::string_view code() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<core::CoreError> core_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
};

// The message forms' two kinds land on the kinds of the same name.
TransportError transport_error_from(const core::MessageFormError& error);

// ProtocolError::Transport with the code and display text.
protocol::ProtocolError to_protocol_error(const TransportError& error);

}  // namespace velkor::transport
