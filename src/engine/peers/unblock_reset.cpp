// Unblocking a user resets everything the engine held about the peer, so
// that the next contact starts from a clean key exchange: the session with
// its records, key packages, capabilities, queued and parked messages,
// inbound transfers and the record of the last key-package push. Every
// step's failure is logged and skipped.
#include "engine/mls/mls_state.h"
#include "data_sync/data_sync.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/storage/protocol_state_storage.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

void Velkor::reset_peer_state_on_unblock(std::string_view user_id) {
  if (mls_->manager) {
    if (auto deleted = mls_delete_session(user_id); !deleted) {
      log::debug(kSecurityLogTarget, "No MLS session to clean up for unblocked user",
                 {log::field("user_id", user_id), log::field("error", deleted.error().display())});
    }
  }
  if (auto kept = mls_->peer_key_packages.find(user_id); kept != mls_->peer_key_packages.end()) {
    mls_->peer_key_packages.erase(kept);
    log::debug(kSecurityLogTarget, "Cleared pending key package for unblocked user", {log::field("user_id", user_id)});
  }
  if (has_protocol_state_storage()) {
    (void)protocol_state_storage().delete_record(kPeerKeyPackagesCategory, user_id);
  }
  PeerCapabilitySets& capabilities = mls_->capabilities;
  for (PeerSet* set : {&capabilities.envelope_v1_peers, &capabilities.ctrl_v2_peers, &capabilities.rich_peers,
                       &capabilities.attested_rich_peers}) {
    if (auto member = set->find(user_id); member != set->end()) set->erase(member);
  }
  data_sync_->drop_peer(user_id);
  forget_nostr_peer_key(user_id);
  if (has_protocol_state_storage()) {
    (void)protocol_state_storage().delete_record(kPeerCapabilitiesCategory, user_id);
  }
  if (fail_pending_session_messages(user_id, "Peer session state reset on unblock") > 0) {
    log::debug(kSecurityLogTarget, "Cleared pending encrypted messages for unblocked user",
               {log::field("user_id", user_id)});
  }
  if (const std::size_t drained = drop_pending_decrypts_for_peer(user_id); drained > 0) {
    log::debug(kSecurityLogTarget, "Drained pending decryption queue for unblocked user",
               {log::field("user_id", user_id), log::field("count", drained)});
  }
  if (const std::size_t cancelled = cancel_inbound_transfers_from(user_id); cancelled > 0) {
    log::debug(kSecurityLogTarget, "Cancelled in-progress file transfers for unblocked user",
               {log::field("user_id", user_id), log::field("count", cancelled)});
  }
  // The next discovery then pushes a fresh key package instead of taking
  // the re-push path.
  if (auto pushed = mls_->key_package_pushes.find(user_id); pushed != mls_->key_package_pushes.end()) {
    mls_->key_package_pushes.erase(pushed);
  }
  if (known_peers_.contains(user_id) && config_.encryption.enabled && config_.encryption.auto_key_exchange &&
      mls_->manager) {
    if (auto sent = send_key_package(user_id, true); !sent) {
      log::debug(kSecurityLogTarget, "Failed to send key package after unblock (peer may reconnect later)",
                 {log::field("user_id", user_id), log::field("error", sent.error().display())});
    }
  }
}

void Velkor::forget_nostr_peer_key(std::string_view user_id) { transports_->forget_nostr_peer_key(user_id); }

}  // namespace velkor::engine
