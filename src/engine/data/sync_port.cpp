// The engine's side of document sync's port: the one-to-one road of a sync
// frame, the group rosters a space name may point at, what peers
// advertised about document sync, and snapshots over the media path.
#include <algorithm>

#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "delivery/resend_record.h"
#include "engine/groups/group_lookup.h"
#include "engine/media/media_state.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "platform/log/log.h"
#include "reliability/deduplicator.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using data_sync::kDataSyncLogTarget;

namespace {

// A space name with this prefix stands for a one-to-one session, so group_members_of_space answers
// "no roster" for it before any group lookup.
constexpr std::string_view kSessionGroupPrefix = "session:";

}  // namespace

platform::time::Instant Velkor::monotonic_now() const { return clock_->now_monotonic(); }

// A shared state that cannot be locked counts as not running, so callers get a plain no instead of
// an error.
bool Velkor::sync_running() {
  auto state = lock_shared_state();
  return state && (*state)->run_state == LifecycleState::Running;
}

// Seals the frame, files it in the outbox under the new message's id and only then tries a link,
// so a refused or held frame already has its record. The ways out before that point leave nothing
// in the outbox.
void Velkor::send_peer_sync_frame(std::string_view peer, std::string frame) {
  // Sealing spends a key of the session's sender ratchet; a frame that no
  // link takes now and no neighbour could carry is not worth one: the peer
  // is offered this side's versions when it is found again.
  if (sessions_->confirmed_sessions.contains(peer) && !link_takes_frames_for(peer, std::nullopt) &&
      transports_->mesh_neighbor_count() == 0) {
    log::debug(kDataSyncLogTarget, "Sync frame skipped: no link reaches the peer", {log::field("peer", peer)});
    data_sync_->release_offer_spacing(peer);
    return;
  }
  // A peer without a confirmed session skips the link test above and comes straight here; when
  // there is no session to seal under, the send ends with a log line.
  auto sealed = seal_for_peer(peer, as_bytes(frame));
  if (!sealed) {
    log::debug(kDataSyncLogTarget, "Sync frame skipped: no session",
               {log::field("peer", peer), log::field("error", sealed.error().display())});
    data_sync_->release_offer_spacing(peer);
    return;
  }
  auto message = build_control_message(peer, std::move(*sealed), std::nullopt, std::nullopt, std::nullopt);
  if (!message) {
    log::warn(kDataSyncLogTarget, "Failed to build sync frame",
              {log::field("peer", peer), log::field("error", message.error().display())});
    return;
  }
  const reliability::SeenKey key = own_seen_key(message->id);
  // An id already on record ends the send before the outbox is touched. Otherwise the id is
  // recorded before any link sees the frame.
  if (deduplicator_->contains(key)) return;
  deduplicator_->record_outbound(key);
  delivery::ResendRecord record;
  // The record holds the plaintext, not the sealed bytes, which are tied to one session. Moving
  // the string is fine only this late, because the seal above read from it.
  record.plaintext = std::move(frame);
  outbox_insert(message->id, std::move(record));
  if (!ack_room_for(*message)) {
    hold_for_ack_room(*message);
    return;
  }

  // A frame taken by a link stays taken even when its bookkeeping fails.
  auto handed = hand_over(*message, HandOver{.settle_acceptance = true, .defer_refused = true});
  // A failed hand-over returns as quietly as a taken frame. Only a refusal gets past this line,
  // and the log call below reads that refusal.
  if (!handed || handed->taken()) return;
  log::debug(kDataSyncLogTarget, "Sync frame deferred to the outbox",
             {log::field("peer", peer), log::field("error", handed->refusal->display())});
}

// Asks the mesh's cached roster first and the group's own member list second; nullopt means that
// neither names a roster. The result is a copy, so later changes to the cache do not reach the
// caller.
std::optional<std::vector<std::string>> Velkor::group_members_of_space(std::string_view space) {
  if (space.starts_with(kSessionGroupPrefix)) return std::nullopt;
  if (auto cached = group_mesh_->group_members.find(space); cached != group_mesh_->group_members.end()) {
    return cached->second;
  }
  if (!parse_group_id_owned(space)) return std::nullopt;
  auto members = group_member_list(space);
  if (!members) return std::nullopt;
  return std::move(*members);
}

// Needs three things at once: the local data layer is on, the peer advertised level 1, and the
// user has not blocked it. Blocking a peer therefore stops document sync without touching its
// recorded levels.
bool Velkor::peer_syncs_documents(std::string_view peer) const {
  const PeerSet& level_one = mls_->capabilities.data_peers[0];
  return data_->enabled() && level_one.contains(peer) && !is_user_blocked(peer);
}

// Levels count from 1 and the sets from 0, so level 3 reads data_peers[2]. Level 0 is refused
// first, since the unsigned subtraction would wrap; a level past the last set is a plain no.
bool Velkor::peer_advertised_data_level(std::string_view peer, unsigned level) const {
  return level >= 1 && level <= mls_->capabilities.data_peers.size() &&
         mls_->capabilities.data_peers[level - 1].contains(peer);
}

// Each level has its own set and level 3 is not taken to imply level 1, so both are asked.
bool Velkor::peer_supports_data_v3(std::string_view peer) const {
  return peer_syncs_documents(peer) && peer_advertised_data_level(peer, 3);
}

// Level 2, either advertised or attested, is enough. Unlike peer_syncs_documents, this looks
// neither at the local data layer nor at blocking.
bool Velkor::peer_is_data_capable(std::string_view peer) const {
  return mls_->capabilities.data_peers[1].contains(peer) || mls_->capabilities.attested_data_v2_peers.contains(peer);
}

std::expected<void, ProtocolError> Velkor::carry_document_bytes(std::string_view peer, ByteView bytes,
                                                                const protocol::DataPurpose& purpose) {
  auto sent = send_document_transfer(peer, bytes, purpose.subject, core::ContentType::File, MediaSendOptions{}, purpose);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// Recipient and purpose must both match: a transfer to the same peer for another purpose does not
// count.
bool Velkor::outbound_transfer_in_progress(std::string_view peer, const protocol::DataPurpose& purpose) const {
  return std::ranges::any_of(media_->outbound, [&](const auto& entry) {
    return entry.second.recipient == peer && entry.second.purpose == purpose;
  });
}

bool Velkor::peer_carries_group_attachments(std::string_view peer) const {
  return mls_->capabilities.data_peers[5].contains(peer) || mls_->capabilities.attested_data_v6_peers.contains(peer);
}

// Clears the peer from the sets of every level and from both attested sets. Leaving out the
// attested ones would keep peer_is_data_capable and peer_carries_group_attachments answering yes.
// A peer found in no set changes nothing.
void Velkor::forget_data_capability(std::string_view peer) {
  PeerCapabilitySets& sets = mls_->capabilities;
  for (PeerSet& set : sets.data_peers) {
    if (auto found = set.find(peer); found != set.end()) set.erase(found);
  }
  for (PeerSet* set : {&sets.attested_data_v2_peers, &sets.attested_data_v6_peers}) {
    if (auto found = set->find(peer); found != set->end()) set->erase(found);
  }
}

}  // namespace velkor::engine
