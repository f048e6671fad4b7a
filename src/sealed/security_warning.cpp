#include "sealed/security_warning.h"

#include <array>

#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::sealed {

namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "velkor::sealed::security";

struct CodeNames {
  std::string_view text;
  std::string_view variant;
  int once_bit;  // -1 when the code is raised every time
};

constexpr std::array<CodeNames, kSecurityWarningCodeCount> kCodes{{
    {"SENDER_ADDRESS_MISMATCH", "SenderAddressMismatch", 0},
    {"TRANSPORT_IDENTITY_MISMATCH", "TransportIdentityMismatch", 1},
    {"CONTROL_SIGNATURE_INVALID", "ControlSignatureInvalid", 2},
    {"UNSIGNED_CONTROL_REJECTED", "UnsignedControlRejected", 3},
    {"MEDIA_SENDER_GROUP_MISMATCH", "MediaSenderGroupMismatch", -1},
    {"PLAINTEXT_SEND", "PlaintextSend", -1},
    {"PLAINTEXT_RECEIVE_REJECTED", "PlaintextReceiveRejected", -1},
    {"SESSION_SENDER_GROUP_MISMATCH", "SessionSenderGroupMismatch", -1},
    {"SESSION_REKEY_TRIGGERED", "SessionRekeyTriggered", -1},
    {"NOSTR_KEY_PACKAGE_SLOT_EXHAUSTED", "NostrKeyPackageSlotExhausted", -1},
    {"PUSH_KEY_PACKAGE_POOL_EXHAUSTED", "PushKeyPackagePoolExhausted", -1},
    {"RELAY_ADDRESS_BINDING_MISMATCH", "RelayAddressBindingMismatch", -1},
    {"RELAY_ADDRESS_DECLARATION_REFUSED", "RelayAddressDeclarationRefused", -1},
    {"GROUP_LEAF_IDENTITY_UNPROVEN", "GroupLeafIdentityUnproven", -1},
    {"STALE_CONTROL_FRAME", "StaleControlFrame", 4},
    {"GATEWAY_ADDRESS_BINDING_MISMATCH", "GatewayAddressBindingMismatch", -1},
    {"GATEWAY_ADDRESS_DECLARATION_REFUSED", "GatewayAddressDeclarationRefused", -1},
    {"KEY_PACKAGE_OUTSIDE_VALIDITY_WINDOW", "KeyPackageOutsideValidityWindow", 5},
}};

const CodeNames& row(SecurityWarningCode code) {
  const auto index = static_cast<std::size_t>(code);
  fault_unless(index < kCodes.size(), "security warning code out of range");
  return kCodes[index];
}

}  // namespace

std::string_view code_text(SecurityWarningCode code) { return row(code).text; }
std::string_view variant_name(SecurityWarningCode code) { return row(code).variant; }
bool is_once_per_peer(SecurityWarningCode code) { return row(code).once_bit >= 0; }

void emit_security_warning(const SecurityWarningSink& sink, std::string_view peer_id, SecurityWarningCode code,
                           std::string_view detail) {
  if (sink) sink(SecurityWarning{std::string(peer_id), code, std::string(detail)});
}

bool BoundedPeerSet::insert(std::string_view peer_id) {
  std::string key(peer_id);
  if (peers_.contains(key)) return false;
  if (peers_.size() >= capacity_) peers_.clear();
  peers_.insert(std::move(key));
  return true;
}

void SecurityWarnings::emit_security_warning_once(const SecurityWarningSink& sink, std::string_view peer_id,
                                                  SecurityWarningCode code, std::string_view detail) {
  const int bit = row(code).once_bit;
  if (bit < 0) {
    emit_security_warning(sink, peer_id, code, detail);
    return;
  }
  const auto flag = static_cast<std::uint8_t>(1u << bit);
  std::string key(peer_id);
  auto found = once_.find(key);
  if (found != once_.end()) {
    if (found->second & flag) return;
    found->second |= flag;
  } else {
    if (once_.size() >= kMaxOncePerPeer) once_.clear();
    once_.emplace(std::move(key), flag);
  }
  emit_security_warning(sink, peer_id, code, detail);
}

void SecurityWarnings::warn_plaintext_send(const SecurityWarningSink& sink, std::string_view recipient) {
  if (!plaintext_warned_.insert(recipient)) return;
  log::warn(kLogTarget,
            "Outbound message sent as plaintext (encryption disabled or MLS uninitialized, require_encryption=false)",
            {{"recipient", std::string(recipient)}});
  emit_security_warning(sink, recipient, SecurityWarningCode::PlaintextSend, kPlaintextSendDetail);
}

}  // namespace velkor::sealed
