// The security gates every control message passes before its handler:
// transport identity, control signature, the verified peer's bookkeeping,
// and freshness. A failing gate logs, warns the host once per peer and code,
// and refuses the message.
#include <array>
#include <string>

#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "mls/control/control_signature.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::SecurityWarningCode;
using protocol::TransportType;

namespace {

// 30 days of 86,400,000 ms each make 2,592,000,000, which exceeds a signed 32-bit integer, so the
// limit must stay 64-bit. The comparison is strict: a frame exactly this old still passes, and one
// a millisecond older is refused.
constexpr std::int64_t kMaxControlAgeMs = 2'592'000'000;   // 30 days
// 48 hours of 3,600,000 ms each. The bound is compared negated, because a frame stamped ahead of
// the local clock gives a negative age.
constexpr std::int64_t kMaxControlSkewMs = 172'800'000;    // 48 hours

// Notices the Internet relay originates; it holds no key to sign them.
constexpr std::array<std::string_view, 6> kRelayOriginatedPrefixes = {
    "__GROUP_CREATED__", "__GROUP_MEMBER_ADDED__", "__GROUP_MEMBER_REMOVED__",
    "__GROUP_INFO__",    "__USER_GROUPS__",        "__GROUP_ERROR__",
};

// Content starting with this marker is the one kind still admitted under the older payload from a
// peer already held to the newer one.
constexpr std::string_view kKeyPackagePrefix = "__MLS_KEY_PKG__";

// These detail texts reach the host through the security warnings; the log lines beside them carry
// their own wording and the message id.
constexpr std::string_view kIdentityMismatchDetail = "Control message sender does not match transport peer identity";
constexpr std::string_view kSignatureInvalidDetail =
    "Control message rejected: its signature, signing metadata, or sender/key derivation failed verification";
constexpr std::string_view kUnsignedDetail =
    "Unsigned control message rejected: control traffic must carry a signature from the key its sender address "
    "derives from";
constexpr std::string_view kStaleDetail =
    "Control message refused as stale: its signed timestamp is older than this node accepts, which is what a replayed "
    "capture looks like";
constexpr std::string_view kSkewDetail =
    "Control message refused for clock skew: its signed timestamp is further ahead of this device's clock than is "
    "allowed. If this device's own clock is wrong, every peer looks like this";
constexpr std::string_view kDowngradeDetail =
    "Control message refused as a downgrade: this peer has proved it signs the payload that states freshness, so one "
    "that does not is either a recording or a stripped signature";

// Matches only at the very start of the content; a marker further in does not count. A match alone
// exempts nothing, since the caller also requires the Internet link and no attributed transport
// peer.
bool is_relay_originated(std::string_view content) {
  for (std::string_view prefix : kRelayOriginatedPrefixes) {
    if (content.starts_with(prefix)) return true;
  }
  return false;
}

// Tests presence only: a key stored with an empty value still counts as there.
bool has_metadata(const core::Message& message, std::string_view key) {
  return message.metadata.contains(std::string(key));
}

}  // namespace

// Returns no value when a gate refuses the message, and flags otherwise. Both flags are false for
// an unsigned relay notice. For the rest signature_verified is true, and signed_fresh is true only
// when a V2 proof passed the time window with the freshness check switched on.
std::optional<Velkor::GateFlags> Velkor::pass_control_gates(const core::Message& message,
                                                            std::optional<TransportType> transport) {
  const std::string id = message.id.to_string();
  const auto warn_once = [&](SecurityWarningCode code, std::string_view detail) {
    security_warnings_.emit_security_warning_once(security_warning_sink(), message.sender, code, detail);
  };

  // Gate 1: the claimed sender against the peer the link attributed the frame to.
  bool identity_ok = true;
  // Without an attributed peer there is nothing to compare the sender with, so the configuration
  // decides. In the best-effort case the message still has to get through the signature gate
  // below.
  if (!message.transport_peer_id) {
    if (config_.require_transport_identity) {
      log::warn(kSecurityLogTarget, "Rejecting control message without transport peer identity (require_transport_identity=true)",
                {log::field("claimed_sender", message.sender), log::field("message_id", id)});
      identity_ok = false;
    } else {
      log::debug(kSecurityLogTarget, "Control message passed without transport peer identity (best-effort)",
                 {log::field("sender", message.sender), log::field("message_id", id),
                  log::field("require_identity", "false")});
    }
  } else if (message.hop_count != 0) {
    log::debug(kSecurityLogTarget, "Relayed control message: transport peer is the carrier, not the origin; skipping strict match",
               {log::field("claimed_sender", message.sender), log::field("transport_peer", *message.transport_peer_id),
                log::field("hop_count", message.hop_count), log::field("message_id", id)});
  } else if (message.sender != *message.transport_peer_id) {
    log::warn(kSecurityLogTarget, "Sender identity mismatch: claimed sender does not match transport peer",
              {log::field("claimed_sender", message.sender), log::field("transport_peer", *message.transport_peer_id),
               log::field("message_id", id)});
    identity_ok = false;
  }
  // A missing and a mismatching identity meet here, so the host gets the same code for both, and
  // neither reaches the signature check or the peer bookkeeping.
  if (!identity_ok) {
    log::warn(kSecurityLogTarget, "Dropping control message: sender/transport identity mismatch or missing",
              {log::field("sender", message.sender), log::field("message_id", id)});
    warn_once(SecurityWarningCode::TransportIdentityMismatch, kIdentityMismatchDetail);
    return std::nullopt;
  }

  // Gate 2: the control signature. Only the relay's own notices may come
  // unsigned, and only straight from the Internet link.
  const bool unsigned_frame = !has_metadata(message, mls::control::kControlSignatureKey) &&
                              !has_metadata(message, mls::control::kControlPublicKeyKey);
  // A frame counts as unsigned only when both fields are absent. One that carries just the key or
  // just the signature goes on to verification and cannot use the relay exemption.
  if (unsigned_frame) {
    // The link is optional, and an unset one compares unequal to Internet, so a message whose link
    // is unknown gets no exemption.
    if (!message.transport_peer_id && transport == TransportType::Internet && is_relay_originated(message.content)) {
      log::debug(kSecurityLogTarget, "Accepting unsigned relay-originated control frame (no peer signs these)",
                 {log::field("sender", message.sender), log::field("message_id", id)});
      // Leaves before gates 3 and 4: no key vouches for this sender, so it must not be recorded as
      // authenticated or as capable of encryption.
      return GateFlags{.signature_verified = false, .signed_fresh = false};
    }
    log::warn(kSecurityLogTarget, "Dropping unsigned control message: control traffic must be signed",
              {log::field("sender", message.sender), log::field("message_id", id)});
    warn_once(SecurityWarningCode::UnsignedControlRejected, kUnsignedDetail);
    return std::nullopt;
  }
  const auto proof = mls::control::verify_control_message(message, security_warnings_, security_warning_sink());
  if (!proof) {
    log::warn(kSecurityLogTarget, "Dropping control message: signature verification failed",
              {log::field("sender", message.sender), log::field("message_id", id),
               log::field("error", proof.error().display())});
    warn_once(SecurityWarningCode::ControlSignatureInvalid, kSignatureInvalidDetail);
    return std::nullopt;
  }
  // Any successful proof other than V2 is handled as the older payload, which does not earn
  // signed_fresh.
  const bool version_two = *proof == mls::control::ControlProof::V2;
  note_authenticated_sender(message.sender);

  // Gate 3: bookkeeping runs before freshness, so a frame gate 4 refuses
  // has already been recorded.
  record_encryption_capable_peer(message.sender);
  // Only a V2 proof sets this mark, and check_control_freshness later reads the peer's mark to
  // refuse older payloads. A V2 frame that then turns out too old still sets it, and so does one
  // that arrives while the freshness check is off.
  if (version_two) persist_control_freshness(message.sender);

  // Gate 4: freshness.
  if (!config_.control_freshness_check) return GateFlags{.signature_verified = true, .signed_fresh = false};
  // The signature has to be verified before this call, because the timestamp judged there means
  // something only once the sender's key has vouched for it.
  return check_control_freshness(message, version_two);
}

// A V2 frame is judged by its timestamp alone. An older one is judged by whether its sender has
// been held to V2 before: if not, it passes without the fresh flag; if so, only a key package gets
// through.
std::optional<Velkor::GateFlags> Velkor::check_control_freshness(const core::Message& message, bool version_two) {
  const std::string id = message.id.to_string();
  // Age, skew and downgrade refusals share one warning code, so the detail text is what tells them
  // apart.
  const auto warn_stale = [&](std::string_view detail) {
    security_warnings_.emit_security_warning_once(security_warning_sink(), message.sender,
                                                  SecurityWarningCode::StaleControlFrame, detail);
  };
  if (version_two) {
    // Positive means stamped in the past, negative means ahead. The subtraction saturates because
    // the timestamp comes from the peer: with the lowest 64-bit value a plain subtraction would
    // overflow, while here it ends at the maximum and is refused as stale.
    const std::int64_t delta = saturating_sub(clock_->now_unix_millis(), message.timestamp);
    if (delta > kMaxControlAgeMs) {
      log::warn(kSecurityLogTarget, "Dropping control message: stamped further in the past than the freshness window allows",
                {log::field("sender", message.sender), log::field("message_id", id), log::field("age_ms", std::to_string(delta))});
      warn_stale(kStaleDetail);
      return std::nullopt;
    }
    if (delta < -kMaxControlSkewMs) {
      // The logged skew is negated in unsigned arithmetic, which gives the right magnitude even
      // for the lowest 64-bit value, where signed negation would overflow. A delta of -172,800,001
      // is logged as 172800001.
      log::warn(kSecurityLogTarget,
                "Dropping control message: stamped ahead of this device's clock by more than the freshness window "
                "allows",
                {log::field("sender", message.sender), log::field("message_id", id),
                 log::field("skew_ms", std::uint64_t{0} - static_cast<std::uint64_t>(delta))});
      warn_stale(kSkewDetail);
      return std::nullopt;
    }
    return GateFlags{.signature_verified = true, .signed_fresh = true};
  }
  if (!holds_control_freshness(message.sender)) return GateFlags{.signature_verified = true, .signed_fresh = false};
  if (message.content.starts_with(kKeyPackagePrefix)) {
    // The peer may have lost its state: forgetting our push to it makes the
    // key-package handler answer with the local package again.
    auto& pushes = mls_state().key_package_pushes;
    if (const auto pushed = pushes.find(message.sender); pushed != pushes.end()) pushes.erase(pushed);
    log::debug(kSecurityLogTarget,
               "Admitting a key package under the older payload from a peer held to the newer one; its session reset "
               "will be ignored",
               {log::field("sender", message.sender), log::field("message_id", id)});
    // The signature did verify, but no timestamp was judged, so signed_fresh stays false and the
    // caller can tell this key package from a fresh one.
    return GateFlags{.signature_verified = true, .signed_fresh = false};
  }
  log::warn(kSecurityLogTarget,
            "Dropping control message: peer has proved it signs the freshness-bound payload and this frame does not "
            "carry one",
            {log::field("sender", message.sender), log::field("message_id", id)});
  warn_stale(kDowngradeDetail);
  return std::nullopt;
}

}  // namespace velkor::engine
