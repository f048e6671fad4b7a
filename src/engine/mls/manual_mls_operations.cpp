// MLS operations other parts and the host call directly: importing a
// peer's key package with a clear answer when the clocks disagree, and the
// host's own Welcome processing and decryption, which run the manual
// confirmation hooks (manual_session_operations.cpp).
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::SecurityWarningCode;

namespace {

// Shown for an expired package. The 30 days match kMaxKeyPackageLifetimeMs: 2'592'000'000 ms /
// 86'400'000 ms per day = 30, so the text has to change with that constant.
constexpr std::string_view kExpiredPackageDetail =
    "The peer's key package has expired by this device's clock. Either this device's date is ahead, or the package "
    "is older than its 30-day window; it is discarded and the next one the peer sends replaces it.";
constexpr std::string_view kFuturePackageDetail =
    "The peer's key package is not valid yet at this device's time. Check this device's date and time, then the "
    "peer's.";

}  // namespace

// Takes the manager as an argument instead of reading mls_->manager, so it also works with a
// handle that is not installed there yet. A package outside its validity window is reported twice:
// as a security warning and as the returned error.
std::expected<void, ProtocolError> Velkor::import_peer_key_package(const MlsManagerHandle& manager,
                                                                   std::string_view peer_id, ByteView key_package) {
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  std::expected<void, mls::MlsError> result;
  {
    // The guard lives only in this block; result is declared outside it so that the logging,
    // record deletion and warning below run with the manager's lock released.
    auto guard = manager->read();
    if (!guard) return std::unexpected(mls_lock_poisoned());
    result = (**guard)->import_key_package(peer_id, key_package);
  }
  if (result) return {};
  const mls::MlsError& error = result.error();
  // Every other failure goes straight back to the caller, with no log line or security warning
  // here.
  if (error.kind != mls::MlsError::Kind::KeyPackageOutsideValidityWindow) {
    return std::unexpected(protocol_error_from_mls(error));
  }
  if (error.expired) {
    log::warn(kProtocolLogTarget,
              "Peer key package's validity window has closed by this device's clock; discarding it until the peer "
              "sends a fresh one",
              {log::field("peer_id", peer_id)});
    // Only the expired case deletes the stored record: an expired package cannot become usable by
    // waiting, while one that is not valid yet can once the clock reaches its start.
    delete_peer_key_package_record(peer_id);
    security_warnings_.emit_security_warning_once(
        security_warning_sink(), peer_id, SecurityWarningCode::KeyPackageOutsideValidityWindow, kExpiredPackageDetail);
  } else {
    log::warn(kProtocolLogTarget,
              "Peer key package's validity window has not started by this device's clock; this device cannot start "
              "a session with the peer until the clocks agree",
              {log::field("peer_id", peer_id)});
    // Both branches raise the same warning code, so only the detail text tells the host which way
    // the clocks disagree.
    security_warnings_.emit_security_warning_once(
        security_warning_sink(), peer_id, SecurityWarningCode::KeyPackageOutsideValidityWindow, kFuturePackageDetail);
  }
  return std::unexpected(protocol_error_from_mls(error));
}

std::expected<mls::GroupRoster, ProtocolError> Velkor::mls_process_welcome_core(const mls::WelcomeMessage& welcome) {
  if (!mls_->manager) return std::unexpected(ProtocolError::mls_not_initialized());
  // Starts as an error because a default-constructed expected would hold an empty roster and read
  // as success; the call below overwrites it.
  std::expected<mls::GroupRoster, mls::MlsError> roster = std::unexpected(mls::MlsError{});
  {
    // The guard must be gone before the confirmation below, which goes through the session state
    // machine, and that takes this lock again.
    auto guard = mls_->manager->read();
    if (!guard) return std::unexpected(mls_lock_poisoned());
    roster = (**guard)->process_welcome(welcome);
  }
  if (!roster) return std::unexpected(protocol_error_from_mls(roster.error()));
  // A session Welcome proves the inviter holds the group: it confirms the
  // session. A group Welcome says nothing about a one-to-one session.
  if (welcome.group_id.starts_with("session:")) {
    confirm_session_after_welcome(welcome.inviter_id);
  } else {
    // confirm_session_after_welcome marks the inviter as encryption capable itself, so the inviter
    // is marked on both paths.
    mark_encryption_capable(welcome.inviter_id);
  }
  return std::move(*roster);
}

std::expected<std::optional<Bytes>, ProtocolError> Velkor::mls_decrypt_from_user_core(
    const sealed::EncryptedMessage& envelope, std::string_view sender) {
  if (!mls_->manager) return std::unexpected(ProtocolError::mls_not_initialized());
  std::expected<std::optional<Bytes>, mls::MlsError> plaintext = std::unexpected(mls::MlsError{});
  {
    auto guard = mls_->manager->read();
    if (!guard) return std::unexpected(mls_lock_poisoned());
    plaintext = (**guard)->decrypt_from_user(envelope, sender);
  }
  if (!plaintext) return std::unexpected(protocol_error_from_mls(plaintext.error()));
  // An empty optional is a success without application data: it is returned as it is and confirms
  // nothing.
  if (plaintext->has_value()) confirm_session_after_decrypt(sender);
  return std::move(*plaintext);
}

}  // namespace velkor::engine
