// The closed code lists that protocol events carry: their JSON spellings
// (matched exactly by the host), their variant names (diagnostic texts and
// log fields) and the readers of the codes that persisted records hold.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
}

namespace velkor::protocol {

enum class DeliveryFailureCode : std::uint8_t {
  TransportUnavailable = 0,
  PeerUnreachable = 1,
  PeerDisconnected = 2,
  Timeout = 3,
  InternalError = 4,
  RetryExhausted = 5,
};

enum class DorsReasonCode : std::uint8_t {
  InitialSelection = 0,
  PrimarySelected = 1,
  PrimarySuccess = 2,
  FallbackSuccess = 3,
  EscalationApplied = 4,
  CurrentUnavailable = 5,
};

enum class EscalationPhase : std::uint8_t { Triggered = 0, Applied = 1 };

enum class EscalationReason : std::uint8_t {
  FallbackSuccess = 0,
  RetryThreshold = 1,
  PoorSignal = 2,
  Congestion = 3,
  LowTtl = 4,
  LowSuccessRate = 5,
};

// Raised by the sealed layer and the engine (sealed/security_warning.h).
enum class SecurityWarningCode : std::uint8_t {
  SenderAddressMismatch = 0,
  TransportIdentityMismatch = 1,
  ControlSignatureInvalid = 2,
  UnsignedControlRejected = 3,
  MediaSenderGroupMismatch = 4,
  PlaintextSend = 5,
  PlaintextReceiveRejected = 6,
  SessionSenderGroupMismatch = 7,
  SessionRekeyTriggered = 8,
  NostrKeyPackageSlotExhausted = 9,
  PushKeyPackagePoolExhausted = 10,
  RelayAddressBindingMismatch = 11,
  RelayAddressDeclarationRefused = 12,
  GroupLeafIdentityUnproven = 13,
  StaleControlFrame = 14,
  GatewayAddressBindingMismatch = 15,
  GatewayAddressDeclarationRefused = 16,
  KeyPackageOutsideValidityWindow = 17,
};

inline constexpr std::size_t kSecurityWarningCodeCount = 18;

enum class DecryptionFailureCode : std::uint8_t {
  InvalidPayload = 0,
  NotInitialized = 1,
  InvalidCiphertext = 2,
  IdentityMismatch = 3,
  CryptoFailure = 4,
  PendingQueueDropped = 5,
  Unknown = 6,
};

enum class PresenceStatus : std::uint8_t { Online = 0, Away = 1, Offline = 2 };

enum class PresenceSource : std::uint8_t { Internet = 0, Reticulum = 1, Peer = 2 };

enum class DocRemovalOrigin : std::uint8_t { Local = 0, Peer = 1 };

// JSON spellings: "TRANSPORT_UNAVAILABLE", "FALLBACK_SUCCESS", "online",
// "reticulum", "local", ...
std::string_view code_spelling(DeliveryFailureCode code);
std::string_view code_spelling(DorsReasonCode code);
std::string_view code_spelling(EscalationPhase code);
std::string_view code_spelling(EscalationReason code);
std::string_view code_spelling(SecurityWarningCode code);
std::string_view code_spelling(DecryptionFailureCode code);
std::string_view code_spelling(PresenceStatus code);
std::string_view code_spelling(PresenceSource code);
std::string_view code_spelling(DocRemovalOrigin code);

// Variant names: "TransportUnavailable", "Online", "Peer", ...
std::string_view variant_name(DeliveryFailureCode code);
std::string_view variant_name(DorsReasonCode code);
std::string_view variant_name(EscalationPhase code);
std::string_view variant_name(EscalationReason code);
std::string_view variant_name(SecurityWarningCode code);
std::string_view variant_name(DecryptionFailureCode code);
std::string_view variant_name(PresenceStatus code);
std::string_view variant_name(PresenceSource code);
std::string_view variant_name(DocRemovalOrigin code);

// Exact, case-sensitive readers. A value that is not a string is an
// invalid-type error; an unknown string an unknown-variant error listing
// every accepted spelling.
std::expected<DeliveryFailureCode, platform::json::JsonError> read_delivery_failure_code(
    const platform::json::Value& value);
std::expected<PresenceStatus, platform::json::JsonError> read_presence_status(const platform::json::Value& value);

}  // namespace velkor::protocol
