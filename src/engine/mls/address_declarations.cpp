// What the relay and the gateway answer when the device declares its
// address: a binding is compared with the local address, a refusal is
// reported; the gateway's two warnings fire at most once per 300 s each.
// Also the signed declaration the gateway's challenge asks for.
#include <algorithm>

#include "engine/mls/address_declaration.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "protocol/log_targets.h"
#include "sealed/canonical_payload.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::SecurityWarningCode;

namespace {

// Counted in code points by first_chars, not in bytes: 256 characters of three bytes each are kept
// whole, at 768 bytes.
constexpr std::size_t kGatewayTextChars = 256;
// 300 s in nanoseconds, the unit nanos_since returns.
constexpr std::uint64_t kGatewayWarningIntervalNanos = 300'000'000'000;

constexpr std::string_view kRelayForeignBindingDetail =
    "relay bound this connection to an address that is not this device's: its frames are attributed to an identity "
    "we cannot prove, so receivers will reject our security-gated control traffic";
constexpr std::string_view kRelayUnmadeBindingDetail =
    "relay bound this connection to an address while this device has no established identity to declare: no "
    "declaration was sent from here";
constexpr std::string_view kRelayRefusedDetail =
    "relay refused this connection's address declaration: frames stay attributed by account name, so new encrypted "
    "sessions cannot be established over the relay until a later connection declares successfully";
constexpr std::string_view kGatewayUnmadeBindingDetail =
    "gateway bound this connection to an address while this device has no established identity to declare: no "
    "declaration was sent from here";
constexpr std::string_view kGatewayForeignBindingDetail =
    "gateway bound this connection to an address that is not this device's: it will attribute our frames to an "
    "identity we cannot prove, and answer presence about an address we do not hold";
constexpr std::string_view kGatewayRefusedDetail =
    "gateway refused this connection's address declaration: the session can be told verdicts but is never a "
    "recipient, so the carrier is not offered for sending until a later connection declares successfully";

// The first `limit` characters (code points) of a text from the gateway.
std::string first_chars(std::string_view text, std::size_t limit) {
  // A byte offset that moves one whole character per round, so the cut never splits a character in
  // well-formed text. For "aéb" (4 bytes) and a limit of 2 it goes 0, 1, 3, and the first 3 bytes
  // are returned.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < limit; ++chars) {
    const std::size_t length = platform::text::utf8_lead_length(static_cast<unsigned char>(text[end]));
    // At least one byte is taken even for a length of 0, or the rest of the limit would be spent
    // on the same byte. The min keeps the offset inside the text when its last character is cut
    // short.
    end = std::min(text.size(), end + std::max<std::size_t>(length, 1));
  }
  return std::string(text.substr(0, end));
}

// Fires (and restarts the timer) when it is unset or at least 300 s old.
bool take_gateway_warning(std::optional<platform::time::Instant>& warned_at, platform::time::Instant now) {
  // A call inside the interval returns before the timestamp is written, so a steady stream of
  // events cannot push the next warning back. After a warning at 0 s, calls at 100 s and 299 s
  // return false; one at 300 s returns true and restarts the count.
  if (warned_at && now.nanos_since(*warned_at) < kGatewayWarningIntervalNanos) return false;
  warned_at = now;
  return true;
}

}  // namespace

// local_user_id_ counts as an address only while address_known is set, so the flag is tested
// before the comparison is believed. A match is only logged; both kinds of mismatch raise the same
// warning code and differ in the detail text. The handler changes no state.
void Velkor::handle_relay_address_declared(std::string_view declared) {
  if (mls_->address_known && declared == local_user_id_) {
    log::info(kProtocolLogTarget, "Relay bound this connection to our address; frames are attributed by address",
              {log::field("address", declared)});
    return;
  }
  if (mls_->address_known) {
    log::warn(kProtocolLogTarget, "Relay acknowledged an address that is not ours",
              {log::field("declared", declared), log::field("local", local_user_id_)});
    // The warning is filed under the address the relay named, not under ours. No timer applies on
    // the relay side, so each mismatch warns.
    sealed::emit_security_warning(security_warning_sink(), declared, SecurityWarningCode::RelayAddressBindingMismatch,
                                  kRelayForeignBindingDetail);
    return;
  }
  log::warn(kProtocolLogTarget, "Relay acknowledged an address declaration this node never made",
            {log::field("declared", declared)});
  sealed::emit_security_warning(security_warning_sink(), declared, SecurityWarningCode::RelayAddressBindingMismatch,
                                kRelayUnmadeBindingDetail);
}

// Filed under our own id, since a refusal names no other address. Nothing is stored, and each call
// warns.
void Velkor::handle_relay_declaration_refused(std::string_view reason) {
  log::warn(kProtocolLogTarget, "Relay refused our address declaration; staying in account-name space",
            {log::field("reason", reason)});
  sealed::emit_security_warning(security_warning_sink(), local_user_id_,
                                SecurityWarningCode::RelayAddressDeclarationRefused, kRelayRefusedDetail);
}

// The gateway's text is cut to 256 characters first, and the comparison, the logs and the warning
// all use the cut copy.
void Velkor::handle_gateway_address_declared(std::string_view declared_text) {
  const std::string declared = first_chars(declared_text, kGatewayTextChars);
  if (mls_->address_known && declared == local_user_id_) {
    log::info(kProtocolLogTarget, "Gateway bound this connection to our address", {log::field("address", declared)});
    return;
  }
  // Taken once, after the matching case has returned, so a correct binding never uses up the
  // interval. Both kinds of mismatch share this timer: after a warning about an unmade binding, a
  // foreign one 10 s later is only logged.
  const bool fire = take_gateway_warning(mls_->gateway_binding_warned_at, clock_->now_monotonic());
  if (!mls_->address_known) {
    log::warn(kProtocolLogTarget, "Gateway acknowledged an address declaration this node never made",
              {log::field("declared", declared)});
  } else {
    log::warn(kProtocolLogTarget, "Gateway acknowledged an address that is not ours",
              {log::field("declared", declared), log::field("local", local_user_id_)});
  }
  // The log line above is written for each mismatch; only the security warning is held back.
  if (!fire) return;
  sealed::emit_security_warning(security_warning_sink(), declared, SecurityWarningCode::GatewayAddressBindingMismatch,
                                mls_->address_known ? kGatewayForeignBindingDetail : kGatewayUnmadeBindingDetail);
}

void Velkor::handle_gateway_declaration_refused(std::string_view reason) {
  log::warn(kProtocolLogTarget, "Gateway refused our address declaration; the carrier stays unavailable",
            {log::field("reason", first_chars(reason, kGatewayTextChars))});
  // Refusals have their own timer, so a recent binding warning does not silence them, nor the
  // other way round.
  if (!take_gateway_warning(mls_->gateway_refusal_warned_at, clock_->now_monotonic())) return;
  sealed::emit_security_warning(security_warning_sink(), local_user_id_,
                                SecurityWarningCode::GatewayAddressDeclarationRefused, kGatewayRefusedDetail);
}

// With both timers unset, the next mismatch and the next refusal each warn at once, even within
// 300 s of the last warning.
void Velkor::reset_gateway_warning_limits() {
  mls_->gateway_binding_warned_at.reset();
  mls_->gateway_refusal_warned_at.reset();
}

// Proves to the gateway that this device holds the identity key behind its address, by signing a
// payload made from the address and the challenge. Each failing step returns an error, so a
// declaration is never handed out without its signature.
std::expected<AddressDeclaration, ProtocolError> Velkor::build_gateway_address_declaration(ByteView challenge) {
  if (challenge.size() != kGatewayChallengeBytes) {
    return std::unexpected(ProtocolError::invalid_argument("gateway challenge must be " +
                                                           std::to_string(kGatewayChallengeBytes) + " bytes, got " +
                                                           std::to_string(challenge.size())));
  }
  if (!mls_->address_known || !mls_->manager) return std::unexpected(ProtocolError::mls_not_initialized());
  // The guard lives until the method returns, so the public key and the signature are both taken
  // under one read lock and belong to the same identity.
  auto guard = mls_->manager->read();
  if (!guard) {
    return std::unexpected(ProtocolError::internal("MLS lock poisoned: a writer faulted while holding the MLS lock"));
  }
  // The dereferences go through the expected, then the lock guard, then the holder of the manager
  // that the lock protects.
  const mls::MlsManager& manager = ***guard;
  auto public_key = manager.identity_public_key();
  if (!public_key) {
    return std::unexpected(
        ProtocolError::internal("failed to get identity public key: " + public_key.error().display()));
  }
  // The address signed here is the same local_user_id_ that goes out in the declaration; if the
  // two differed, the signature would not match the address stated beside it.
  auto payload = sealed::gateway_proof_payload(local_user_id_, challenge);
  if (!payload) {
    return std::unexpected(ProtocolError::internal("failed to build the gateway proof: " + payload.error().display()));
  }
  auto signature = manager.sign_data(*payload);
  if (!signature) {
    return std::unexpected(ProtocolError::internal("failed to sign the gateway proof: " + signature.error().display()));
  }
  log::debug(kProtocolLogTarget, "Built a gateway address declaration", {log::field("address", local_user_id_)});
  return AddressDeclaration{.address = local_user_id_,
                            .public_key = std::move(*public_key),
                            .signature = Bytes(signature->begin(), signature->end())};
}

}  // namespace velkor::engine
