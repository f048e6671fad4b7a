/*
 * Passes security warnings to a caller-supplied sink and limits repeats per peer. Two bounded
 * memories do the limiting: a map from peer id to a bit mask for the once-per-peer codes, and a
 * set of recipients already warned about plaintext. Each is emptied whole when a new peer arrives
 * at its limit, so a warning can then be raised again.
 */
#include "sealed/security_warning.h"

#include "platform/log/log.h"

namespace velkor::sealed {

namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "velkor::sealed::security";

// The bit of each once-per-peer code in a peer's entry; -1 for the codes
// raised every time.
int once_bit(SecurityWarningCode code) {
  switch (code) {
    case SecurityWarningCode::SenderAddressMismatch:
      return 0;
    case SecurityWarningCode::TransportIdentityMismatch:
      return 1;
    case SecurityWarningCode::ControlSignatureInvalid:
      return 2;
    case SecurityWarningCode::UnsignedControlRejected:
      return 3;
    case SecurityWarningCode::StaleControlFrame:
      return 4;
    case SecurityWarningCode::KeyPackageOutsideValidityWindow:
      return 5;
    default:
      return -1;
  }
}

}  // namespace

bool is_once_per_peer(SecurityWarningCode code) { return once_bit(code) >= 0; }

void emit_security_warning(const SecurityWarningSink& sink, std::string_view peer_id, SecurityWarningCode code,
                           std::string_view detail) {
  if (sink) sink(SecurityWarning{std::string(peer_id), code, std::string(detail)});
}

bool BoundedPeerSet::insert(std::string_view peer_id) {
  std::string key(peer_id);
  // Looking for a duplicate first means a known id never empties a full set.
  if (peers_.contains(key)) return false;
  if (peers_.size() >= capacity_) peers_.clear();
  peers_.insert(std::move(key));
  return true;
}

void SecurityWarnings::emit_security_warning_once(const SecurityWarningSink& sink, std::string_view peer_id,
                                                  SecurityWarningCode code, std::string_view detail) {
  const int bit = once_bit(code);
  if (bit < 0) {
    emit_security_warning(sink, peer_id, code, detail);
    return;
  }
  const auto flag = static_cast<std::uint8_t>(1u << bit);
  std::string key(peer_id);
  auto found = once_.find(key);
  if (found != once_.end()) {
    // With StaleControlFrame the flag is 1 << 4 = 16; a peer whose mask is 1 goes to 17, and the
    // next such warning stops here.
    if (found->second & flag) return;
    found->second |= flag;
  } else {
    // Only a peer without an entry can trigger the clearing, which forgets the masks of all peers.
    if (once_.size() >= kMaxOncePerPeer) once_.clear();
    once_.emplace(std::move(key), flag);
  }
  emit_security_warning(sink, peer_id, code, detail);
}

void SecurityWarnings::warn_plaintext_send(const SecurityWarningSink& sink, std::string_view recipient) {
  // The recipient is recorded before the sink is tried, so an empty sink still uses up the first
  // warning, though the log line is written.
  if (!plaintext_warned_.insert(recipient)) return;
  log::warn(kLogTarget,
            "Outbound message sent as plaintext (encryption disabled or MLS uninitialized, require_encryption=false)",
            {{"recipient", std::string(recipient)}});
  emit_security_warning(sink, recipient, SecurityWarningCode::PlaintextSend, kPlaintextSendDetail);
}

}  // namespace velkor::sealed
