/*
 * Maps event codes to their JSON spelling and variant name, and reads two of them back from JSON.
 * Each enum has one table whose row position is the enum's numeric value, and both directions rely
 * on that: row goes from value to names, read_code from spelling to index to value. The overloads
 * at the end only pair an enum with its table.
 */
#include "protocol/event_codes.h"

#include <array>
#include <cstddef>

#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace velkor::protocol {

namespace json = platform::json;

namespace {

// One row per value, in value order: the JSON spelling and the variant name.
struct CodeNames {
  // The text read_code matches against, so changing one also changes which input is accepted.
  std::string_view spelling;
  std::string_view variant;
};

// Inserting or swapping rows without the same change in the enum would silently give codes the
// wrong names, since nothing here compares the two.
constexpr std::array<CodeNames, 6> kDeliveryFailure{{
    {"TRANSPORT_UNAVAILABLE", "TransportUnavailable"},
    {"PEER_UNREACHABLE", "PeerUnreachable"},
    {"PEER_DISCONNECTED", "PeerDisconnected"},
    {"TIMEOUT", "Timeout"},
    {"INTERNAL_ERROR", "InternalError"},
    {"RETRY_EXHAUSTED", "RetryExhausted"},
}};

constexpr std::array<CodeNames, 6> kDorsReason{{
    {"INITIAL_SELECTION", "InitialSelection"},
    {"PRIMARY_SELECTED", "PrimarySelected"},
    {"PRIMARY_SUCCESS", "PrimarySuccess"},
    {"FALLBACK_SUCCESS", "FallbackSuccess"},
    {"ESCALATION_APPLIED", "EscalationApplied"},
    {"CURRENT_UNAVAILABLE", "CurrentUnavailable"},
}};

constexpr std::array<CodeNames, 2> kEscalationPhase{{{"TRIGGERED", "Triggered"}, {"APPLIED", "Applied"}}};

// FALLBACK_SUCCESS also appears in kDorsReason, so a spelling identifies a code only together with
// its enum.
constexpr std::array<CodeNames, 6> kEscalationReason{{
    {"FALLBACK_SUCCESS", "FallbackSuccess"},
    {"RETRY_THRESHOLD", "RetryThreshold"},
    {"POOR_SIGNAL", "PoorSignal"},
    {"CONGESTION", "Congestion"},
    {"LOW_TTL", "LowTtl"},
    {"LOW_SUCCESS_RATE", "LowSuccessRate"},
}};

// The size comes from the shared count, not from the rows. Too many rows fail to compile, but too
// few leave the remaining ones with empty texts, so the count and the rows have to change
// together.
constexpr std::array<CodeNames, kSecurityWarningCodeCount> kSecurityWarning{{
    {"SENDER_ADDRESS_MISMATCH", "SenderAddressMismatch"},
    {"TRANSPORT_IDENTITY_MISMATCH", "TransportIdentityMismatch"},
    {"CONTROL_SIGNATURE_INVALID", "ControlSignatureInvalid"},
    {"UNSIGNED_CONTROL_REJECTED", "UnsignedControlRejected"},
    {"MEDIA_SENDER_GROUP_MISMATCH", "MediaSenderGroupMismatch"},
    {"PLAINTEXT_SEND", "PlaintextSend"},
    {"PLAINTEXT_RECEIVE_REJECTED", "PlaintextReceiveRejected"},
    {"SESSION_SENDER_GROUP_MISMATCH", "SessionSenderGroupMismatch"},
    {"SESSION_REKEY_TRIGGERED", "SessionRekeyTriggered"},
    {"NOSTR_KEY_PACKAGE_SLOT_EXHAUSTED", "NostrKeyPackageSlotExhausted"},
    {"PUSH_KEY_PACKAGE_POOL_EXHAUSTED", "PushKeyPackagePoolExhausted"},
    {"RELAY_ADDRESS_BINDING_MISMATCH", "RelayAddressBindingMismatch"},
    {"RELAY_ADDRESS_DECLARATION_REFUSED", "RelayAddressDeclarationRefused"},
    {"GROUP_LEAF_IDENTITY_UNPROVEN", "GroupLeafIdentityUnproven"},
    {"STALE_CONTROL_FRAME", "StaleControlFrame"},
    {"GATEWAY_ADDRESS_BINDING_MISMATCH", "GatewayAddressBindingMismatch"},
    {"GATEWAY_ADDRESS_DECLARATION_REFUSED", "GatewayAddressDeclarationRefused"},
    {"KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW", "KeyPackageOutsideValidityWindow"},
}};

// As the last row, UNKNOWN is also what row gives for a value beyond the table.
constexpr std::array<CodeNames, 7> kDecryptionFailure{{
    {"INVALID_PAYLOAD", "InvalidPayload"},
    {"NOT_INITIALIZED", "NotInitialized"},
    {"INVALID_CIPHERTEXT", "InvalidCiphertext"},
    {"IDENTITY_MISMATCH", "IdentityMismatch"},
    {"CRYPTO_FAILURE", "CryptoFailure"},
    {"PENDING_QUEUE_DROPPED", "PendingQueueDropped"},
    {"UNKNOWN", "Unknown"},
}};

// Presence spellings are lower case, unlike the failure and warning codes above.
constexpr std::array<CodeNames, 3> kPresenceStatus{{{"online", "Online"}, {"away", "Away"}, {"offline", "Offline"}}};

constexpr std::array<CodeNames, 3> kPresenceSource{
    {{"internet", "Internet"}, {"reticulum", "Reticulum"}, {"peer", "Peer"}}};

constexpr std::array<CodeNames, 2> kDocRemovalOrigin{{{"local", "Local"}, {"peer", "Peer"}}};

// Every enum here is a byte whose values index its table; a value outside
// the table cannot be produced by the enum's own constants, so it maps to
// the last row rather than reading past the end.
template <std::size_t N, typename E>
const CodeNames& row(const std::array<CodeNames, N>& table, E code) {
  // With the 6 rows of kDeliveryFailure, code 3 gives TIMEOUT, while 9 is clamped to index 5 and
  // gives RETRY_EXHAUSTED.
  auto index = static_cast<std::size_t>(code);
  return table[index < N ? index : N - 1];
}

// The match is exact and case-sensitive, and the index found becomes the enum value: "TIMEOUT"
// sits at index 3 of kDeliveryFailure, so it reads as value 3. A value that is not a string and a
// string that matches no row give different errors; `expected` describes the wanted type in the
// first, `all` lists the accepted spellings in the second.
template <typename E, std::size_t N>
std::expected<E, json::JsonError> read_code(const json::Value& value, const std::array<CodeNames, N>& table,
                                            std::string_view expected, std::initializer_list<std::string_view> all) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, expected));
  const std::string& text = value.as_string();
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].spelling == text) return static_cast<E>(i);
  }
  return std::unexpected(json::unknown_variant(text, all));
}

}  // namespace

// Overload resolution on the enum type picks the table. A new enum needs its own table and an
// overload in both this group and the variant_name one.
std::string_view code_spelling(DeliveryFailureCode code) { return row(kDeliveryFailure, code).spelling; }
std::string_view code_spelling(DorsReasonCode code) { return row(kDorsReason, code).spelling; }
std::string_view code_spelling(EscalationPhase code) { return row(kEscalationPhase, code).spelling; }
std::string_view code_spelling(EscalationReason code) { return row(kEscalationReason, code).spelling; }
std::string_view code_spelling(SecurityWarningCode code) { return row(kSecurityWarning, code).spelling; }
std::string_view code_spelling(DecryptionFailureCode code) { return row(kDecryptionFailure, code).spelling; }
std::string_view code_spelling(PresenceStatus code) { return row(kPresenceStatus, code).spelling; }
std::string_view code_spelling(PresenceSource code) { return row(kPresenceSource, code).spelling; }
std::string_view code_spelling(DocRemovalOrigin code) { return row(kDocRemovalOrigin, code).spelling; }

std::string_view variant_name(DeliveryFailureCode code) { return row(kDeliveryFailure, code).variant; }
std::string_view variant_name(DorsReasonCode code) { return row(kDorsReason, code).variant; }
std::string_view variant_name(EscalationPhase code) { return row(kEscalationPhase, code).variant; }
std::string_view variant_name(EscalationReason code) { return row(kEscalationReason, code).variant; }
std::string_view variant_name(SecurityWarningCode code) { return row(kSecurityWarning, code).variant; }
std::string_view variant_name(DecryptionFailureCode code) { return row(kDecryptionFailure, code).variant; }
std::string_view variant_name(PresenceStatus code) { return row(kPresenceStatus, code).variant; }
std::string_view variant_name(PresenceSource code) { return row(kPresenceSource, code).variant; }
std::string_view variant_name(DocRemovalOrigin code) { return row(kDocRemovalOrigin, code).variant; }

// The accepted spellings come from the table, so a renamed code shows up in the error text by
// itself. The list is written out by index, though, so an added row needs an added element here;
// matching itself covers the whole table regardless.
std::expected<DeliveryFailureCode, json::JsonError> read_delivery_failure_code(const json::Value& value) {
  const auto& t = kDeliveryFailure;
  return read_code<DeliveryFailureCode>(
      value, t, "enum DeliveryFailureCode",
      {t[0].spelling, t[1].spelling, t[2].spelling, t[3].spelling, t[4].spelling, t[5].spelling});
}

// "away" reads as value 1, while "Away", the variant name, is refused as unknown.
std::expected<PresenceStatus, json::JsonError> read_presence_status(const json::Value& value) {
  const auto& t = kPresenceStatus;
  return read_code<PresenceStatus>(value, t, "enum PresenceStatus", {t[0].spelling, t[1].spelling, t[2].spelling});
}

}  // namespace velkor::protocol
