// The start-up restore of the "peer_capabilities" records: the per-version
// peer sets rebuilt from what peers advertised or proved before the
// restart, session peers first, at most 1000 peers, surplus and unusable
// records deleted within the restore's share of the launch delete budget.
#include <algorithm>

#include "engine/mls/mls_state.h"
#include "engine/mls/peer_capability_record.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/restore_log_lines.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Counts records whose peers were restored, not records listed: an absent, corrupt or empty record
// takes no place.
constexpr std::size_t kRestoredCapabilityCap = 1000;

bool names_version(const Bytes& versions, std::uint8_t version) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// Peers with a one-to-one session first, each group in listing order.
std::vector<std::string> session_peers_first(std::vector<std::string> listed, const std::vector<std::string>& sessions) {
  const PeerSet with_session(sessions.begin(), sessions.end());
  // The partition must be stable, since this order decides who gets a place under the cap and who
  // is pruned.
  std::stable_partition(listed.begin(), listed.end(),
                        [&with_session](const std::string& peer) { return with_session.contains(peer); });
  return listed;
}

}  // namespace

// The current configuration decides which sets take the peer, so a feature switched off since the
// record was written leaves its set without the peer while the record itself is not altered.
// Control version 2 and the Nostr key depend on no switch.
void Velkor::restore_peer_capability_sets(const std::string& peer, const PeerCapabilityRecord& record) {
  PeerCapabilitySets& sets = mls_->capabilities;
  const bool rich = config_.encryption.rich_payload_enabled;
  const bool data = config_.data_layer_enabled;
  if (config_.encryption.sealed_envelope_enabled && names_version(record.env_versions, 1)) {
    sets.envelope_v1_peers.insert(peer);
  }
  if (rich && names_version(record.rich_versions, 1)) sets.rich_peers.insert(peer);
  if (names_version(record.ctrl_versions, 2)) sets.ctrl_v2_peers.insert(peer);
  if (rich && names_version(record.attested_rich_versions, 1)) sets.attested_rich_peers.insert(peer);
  if (data) {
    for (std::uint8_t version = 1; version <= 7; ++version) {
      // Versions count from 1 and the array from 0, so a peer that names 2 and 7 goes into
      // data_peers[1] and data_peers[6]. Each version is looked up by itself; naming 7 does not
      // imply the lower ones.
      if (names_version(record.data_versions, version)) sets.data_peers[version - 1].insert(peer);
    }
    if (names_version(record.attested_data_versions, 2)) sets.attested_data_v2_peers.insert(peer);
    if (names_version(record.attested_data_versions, 6)) sets.attested_data_v6_peers.insert(peer);
  }
  if (record.nostr_pubkey) sets.restored_nostr_keys.insert_or_assign(peer, *record.nostr_pubkey);
  // So that what waited from before goes in the form the peer took then.
  if (config_.wire_v1_enabled && names_version(record.wire_versions, 1)) transports_->set_wire_v1_peer(peer, true);
}

void Velkor::restore_peer_capabilities(protocol::LaunchDeleteBudget& pool, const MlsManagerHandle& manager) {
  if (!storage_->state) return;
  auto listed = list_protocol_state_keys(kPeerCapabilitiesCategory);
  if (!listed) {
    log::warn(kStorageLogTarget, "Failed to list peer capabilities, skipping restore",
              {log::field("error", listed.error().display())});
    return;
  }
  // Taken before the list is moved from below, because the closing check still needs the full
  // count.
  const std::size_t listed_count = listed->size();
  auto sessions = list_session_peers(manager);
  // When the sessions cannot be listed, the restore goes on with no session peers, which leaves
  // the plain listing order.
  const std::vector<std::string> order =
      session_peers_first(std::move(*listed), sessions ? *sessions : std::vector<std::string>{});
  protocol::DeleteShare share = pool.take_share();
  // Once the share is used up, this leaves the record on disk and the walk continues, since later
  // records may still be restorable.
  const auto drop = [&](const std::string& peer) {
    if (share.admit()) (void)storage_->state->delete_record(kPeerCapabilitiesCategory, peer);
  };

  std::uint64_t restored = 0;
  std::uint64_t pruned = 0;
  // Peers past this bound are neither read nor deleted in this launch; with session peers in
  // front, the others are the first to fall behind it.
  const std::size_t walk = std::min(order.size(), kRestoreListingCap);
  for (std::size_t i = 0; i < walk; ++i) {
    const std::string& peer = order[i];
    // With the cap reached, the rest of the walk is surplus and is deleted without being read.
    // With 1200 usable records, all within the walk, 1000 are restored and up to 200 deleted. When
    // the share refuses a delete the loop can end, because nothing further could be restored or
    // removed.
    if (restored >= kRestoredCapabilityCap) {
      if (!share.admit()) break;
      (void)storage_->state->delete_record(kPeerCapabilitiesCategory, peer);
      ++pruned;
      continue;
    }
    auto read = read_protocol_state_record(kPeerCapabilitiesCategory, peer, &share);
    if (!read || !read->present()) continue;
    auto record = read_peer_capability_record(as_text(*read->value()));
    if (!record) {
      log::warn(kStorageLogTarget, "Corrupt peer capability record, deleting", {log::field("peer_id", peer)});
      drop(peer);
      continue;
    }
    // An empty record would add the peer to no set yet still use up one of the 1000 places.
    if (record->is_empty()) {
      drop(peer);
      continue;
    }
    restore_peer_capability_sets(peer, *record);
    ++restored;
  }

  if (restored > 0) {
    log::info(kStorageLogTarget, "Restored peer capability records from storage", {log::field("count", restored)});
  }
  if (pruned > 0) {
    log::warn(kStorageLogTarget, "Peer capability store exceeded the cap on restore; pruned overflow from durable storage",
              {log::field("cap", std::uint64_t{kRestoredCapabilityCap}), log::field("pruned", pruned)});
  }
  // Overflow deletes are taken out to leave the other deletes charged to the share: 12 deleted
  // with 9 pruned logs 3. The comparison also keeps the unsigned subtraction from wrapping.
  if (share.deleted > pruned) {
    log::debug(kStorageLogTarget, "Dropped unreadable peer capability records from durable storage on restore",
               {log::field("pruned", share.deleted - pruned)});
  }
  if (share.exhausted) {
    log::warn(kStorageLogTarget,
              "Peer capability prune hit its share of the launch delete budget; the rest is left on disk for a later "
              "launch",
              {log::field("deleted", share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }
  if (listed_count > kRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Peer capability store listed more peers than any legitimate run can produce; deferring the tail to a "
              "later launch",
              {log::field("listed", std::uint64_t{listed_count}), log::field("cap", std::uint64_t{kRestoreListingCap})});
  }
}

}  // namespace velkor::engine
