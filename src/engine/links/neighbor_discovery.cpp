// A peer the links report reachable: remembered among the known peers (at
// most 1000, the least recently seen evicted), then everything waiting for
// it is offered again.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "data_sync/data_sync.h"
#include "delivery/outbox.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/ack_manager.h"
#include "reliability/mesh_relay.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::size_t kKnownPeersCap = 1000;
// Compared in nanoseconds by evict_stale_known_peers: 1800 s is 1,800,000,000,000 ns, far inside
// 64 bits.
constexpr std::uint64_t kKnownPeerTtlSecs = 1800;

}  // namespace

// The local user and blocked peers are turned away before anything is recorded or sent. The peer
// is then noted as seen, and the offers at the end run for new and known peers alike, so each
// repeated report sets them off again.
void Velkor::handle_neighbor_discovered(std::string_view peer_id, std::optional<protocol::TransportType> hint) {
  if (peer_id == local_user_id_) return;
  if (is_user_blocked(peer_id)) {
    log::debug(kProtocolLogTarget, "Ignoring neighbor discovery for blocked user", {log::field("peer_id", peer_id)});
    return;
  }
  const platform::time::Instant now = clock_->now_monotonic();
  if (const auto known = known_peers_.find(peer_id); known != known_peers_.end()) {
    known->second = now;
  } else {
    // Reached only for a peer not in the map. One that was evicted or went stale counts as new
    // again and gets here once more.
    release_overdue_messages(peer_id);
    // Making room before the insert keeps the map within the cap: at 1000 entries one leaves and
    // one enters.
    if (known_peers_.size() >= kKnownPeersCap) {
      const auto oldest = std::min_element(known_peers_.begin(), known_peers_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      // A copy, because forget_peer_link_state erases the entry that owns this string and goes on
      // using the id afterwards.
      const std::string evicted = oldest->first;
      log::debug(kProtocolLogTarget, "Known peers at capacity, evicting least-recently-seen",
                 {log::field("peer_id", peer_id), log::field("evicted", evicted), log::field("cap", kKnownPeersCap)});
      forget_peer_link_state(evicted);
    }
    known_peers_.emplace(std::string(peer_id), now);
  }
  flush_outbox_for_peer(peer_id, hint);
  hand_held_frames_to(peer_id);
  rearm_welcome_on_discovery(peer_id);
  offer_document_versions_on_discovery(peer_id);
  offer_key_package_on_discovery(peer_id);
}

void Velkor::offer_document_versions_on_discovery(std::string_view peer_id) {
  if (peer_syncs_documents(peer_id) && data_sync_->version_offer_due(std::string(peer_id))) {
    data_sync_->offer_versions_to_peer(peer_id, "peer_rediscovered");
  }
  if (!config_.data_layer_enabled) return;
  // The groups are listed once. The flag is set only after list_groups succeeds, so a failed
  // listing is tried again at the next discovery, while a single unreadable roster is logged and
  // does not reopen the listing.
  if (!mls_->groups_listed) {
    if (auto groups = list_groups(); groups) {
      mls_->groups_listed = true;
      for (const std::string& group_id : *groups) {
        if (group_mesh_->group_members.contains(group_id)) continue;
        if (auto loaded = report_unproven_group_leaves(group_id); !loaded) {
          log::debug(data_sync::kDataSyncLogTarget, "Group roster unreadable while enumerating group spaces",
                     {log::field("group_id", group_id), log::field("error", loaded.error().display())});
        }
      }
    }
  }
  // The shared groups are gathered first and offered after the walk, so nothing an offer sets off
  // can disturb the iteration over group_members.
  std::vector<std::string> shared;
  for (const auto& [group_id, members] : group_mesh_->group_members) {
    if (std::ranges::find(members, peer_id) != members.end()) shared.push_back(group_id);
  }
  for (const std::string& group_id : shared) data_sync_->offer_versions_on_contact(group_id, peer_id, "peer_rediscovered");
}

void Velkor::offer_key_package_on_discovery(std::string_view peer_id) {
  if (!config_.encryption.enabled || !config_.encryption.auto_key_exchange) return;
  // A peer pushed to before is re-pushed on the session layer's backoff.
  if (mls_state().key_package_pushes.contains(peer_id)) {
    repush_key_package(peer_id);
    return;
  }
  if (!mls_initialized()) return;
  // A failed send is logged and not passed on, so the caller's discovery pass is unaffected.
  if (auto sent = send_key_package(peer_id, false); !sent) {
    log::warn(kProtocolLogTarget, "Failed to send key package on discovery",
              {log::field("error", sent.error().display()), log::field("peer_id", peer_id)});
  }
}

// The id is read again after the known_peers_ entry is gone, so a caller must not pass a view of
// that entry's own key. Dropping the push record also means the next discovery takes the
// first-push path instead of the backoff one.
void Velkor::forget_peer_link_state(std::string_view peer_id) {
  if (const auto known = known_peers_.find(peer_id); known != known_peers_.end()) known_peers_.erase(known);
  mesh_relay_->forget_peer_bucket(peer_id);
  auto& pushes = mls_->key_package_pushes;
  if (const auto pushed = pushes.find(peer_id); pushed != pushes.end()) pushes.erase(pushed);
}

std::vector<std::string> Velkor::presence_watchlist() const {
  // Peers with an unconfirmed session Welcome first, then the recipients of
  // unacknowledged outbox messages.
  std::vector<std::string> watched = unconfirmed_welcome_peers();
  std::set<std::string, std::less<>> listed(watched.begin(), watched.end());
  for (const auto& [id, entry] : outbox_->entries()) {
    // The pending test comes before the insert, so a skipped message does not mark its recipient
    // as listed and a later entry for the same recipient can still add it. A recipient already
    // listed makes the insert fail, which keeps the result free of repeats from the outbox.
    if (ack_manager_->is_pending(id) || !listed.insert(entry.message.recipient).second) continue;
    watched.push_back(entry.message.recipient);
  }
  return watched;
}

void Velkor::evict_stale_known_peers() {
  const platform::time::Instant now = clock_->now_monotonic();
  std::vector<std::string> stale;
  for (const auto& [peer, seen_at] : known_peers_) {
    // Stale ids are collected first, since forgetting a peer erases from the map being walked. The
    // comparison is strict: a peer seen exactly 1800 s ago stays.
    if (now.nanos_since(seen_at) > kKnownPeerTtlSecs * 1'000'000'000) stale.push_back(peer);
  }
  if (stale.empty()) return;
  log::debug(kProtocolLogTarget, "Evicting stale known peers",
             {log::field("count", stale.size()), log::field("ttl_secs", kKnownPeerTtlSecs)});
  for (const std::string& peer : stale) forget_peer_link_state(peer);
}

}  // namespace velkor::engine
