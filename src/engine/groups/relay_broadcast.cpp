// Relay broadcasts: a group message handed to the Internet relay once for
// all members. Each waits in a tracker of 64 for the relay's delivery
// report; one left unanswered for 60 s is sent again (three sends at most)
// or, once the relay path cannot be relied on for it, re-delivered as one
// copy per member under the same message id.
#include "engine/groups/broadcast_ciphertext.h"
#include "engine/groups/group_lookup.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/message_payload.h"
#include "group_mesh/relay_broadcasts.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

// The tracker keeps the message id as its key, not in the entry, so it is passed in beside it.
// Everything is copied, which leaves the entry whole for a downgrade if the send made from this
// copy fails.
GroupCiphertext ciphertext_of(std::string_view message_id, const group_mesh::RelayBroadcastEntry& entry) {
  return GroupCiphertext{.group_id = entry.group_id,
                         .message_id = std::string(message_id),
                         .ciphertext = entry.ciphertext,
                         .epoch = entry.epoch,
                         .reply_to = entry.reply_to,
                         .forward_info = entry.forward_info};
}

// The id of the control message that carries the frame is dropped: callers follow a broadcast by
// the message_id inside the GroupCiphertext, which stays the same when the frame is sent again.
std::expected<void, ProtocolError> Velkor::send_relay_broadcast_frame(const GroupCiphertext& ciphertext) {
  if (auto sent = send_relay_control_message(ciphertext.framed(group_mesh::kRelayBroadcastPrefix)); !sent) return std::unexpected(std::move(sent.error()));
  return {};
}

// A new id replaces whatever message_id the caller's ciphertext holds, then serves as the tracker
// key and the return value. Tracking starts only once the frame has been handed over, so a failed
// send returns its error with the tracker untouched and nothing evicted.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_relay_broadcast(const GroupCiphertext& ciphertext,
                                                                                core::MessagePriority priority) {
  const platform::codec::Uuid id = platform::codec::Uuid::v4(message_ids_random());
  const std::string message_id = id.to_string();
  GroupCiphertext framed = ciphertext;
  framed.message_id = message_id;
  if (auto sent = send_relay_broadcast_frame(framed); !sent) return std::unexpected(std::move(sent.error()));

  group_mesh::RelayBroadcasts& tracker = group_mesh_->relay_broadcasts;
  // Room is made before the insert: at 64 entries the oldest goes, leaving 63, and the new one
  // brings the count back to 64. The id and entry are copied first because erase invalidates the
  // iterator, and the downgrade runs after the erase so that the tracker no longer lists a message
  // already being fanned out.
  while (tracker.size() >= group_mesh::kMaxRelayBroadcasts) {
    auto oldest = group_mesh::oldest_relay_broadcast(tracker);
    std::string oldest_id = oldest->first;
    group_mesh::RelayBroadcastEntry entry = oldest->second;
    tracker.erase(oldest);
    log::warn(kGroupMeshLogTarget, "Relay broadcast tracker full, downgrading oldest to per-member fan-out",
              {log::field("msg_id", oldest_id)});
    downgrade_relay_broadcast(oldest_id, entry);
  }
  // The send above counts as the first attempt. The time is monotonic, so a change of the wall
  // clock cannot make a report look overdue.
  tracker.insert_or_assign(message_id, group_mesh::RelayBroadcastEntry{.group_id = ciphertext.group_id,
                                                                       .ciphertext = ciphertext.ciphertext,
                                                                       .reply_to = ciphertext.reply_to,
                                                                       .forward_info = ciphertext.forward_info,
                                                                       .epoch = ciphertext.epoch,
                                                                       .sent_at = clock_->now_monotonic(),
                                                                       .attempts = 1,
                                                                       .priority = priority});
  log::debug(kGroupMeshLogTarget, "Sent group message via relay broadcast, awaiting delivery report",
             {log::field("group_id", ciphertext.group_id), log::field("msg_id", message_id)});
  return id;
}

// Members are looked up now, not remembered from the first send, so the copies follow the group as
// it is known at this moment. The callers have already taken the entry out of the tracker and the
// fan-out result is ignored, so no later retry pass picks this message up again.
void Velkor::downgrade_relay_broadcast(std::string_view message_id, const group_mesh::RelayBroadcastEntry& entry) {
  const std::vector<std::string> members = fresh_or_cached_members(entry.group_id);
  log::info(kGroupMeshLogTarget, "Downgrading relay group broadcast to per-member fan-out",
            {log::field("group_id", entry.group_id), log::field("msg_id", message_id),
             log::field("members", members.size())});
  (void)fan_out_group_message(ciphertext_of(message_id, entry), members, entry.priority);
}

// All four conditions must hold at the moment of asking. A group confirmed earlier still fails
// here once the link is down or the relay's capabilities have been cleared.
bool Velkor::relay_broadcast_usable(std::string_view group_id) {
  return config_.group.relay_broadcast_enabled && group_mesh_->relay_synced_groups.contains(group_id) &&
         relay_capabilities().contains(group_mesh::kGroupDeliveryCapability) && internet_transport_available();
}

void Velkor::retry_relay_broadcasts() {
  group_mesh::RelayBroadcasts& tracker = group_mesh_->relay_broadcasts;
  if (tracker.empty()) return;
  // The due ids are gathered before the loop because its body erases and inserts entries. Each id
  // is looked up again in case an earlier turn has removed it.
  for (const std::string& id : group_mesh::relay_broadcasts_due(tracker, clock_->now_monotonic())) {
    auto found = tracker.find(id);
    if (found == tracker.end()) continue;
    group_mesh::RelayBroadcastEntry entry = std::move(found->second);
    tracker.erase(found);
    // The checks run from left to right, so nothing is sent once the attempts are used up or the
    // path is unusable. With three sends allowed, an entry at 1 or 2 attempts may go out again,
    // while one at 3 is downgraded. A failed re-send also falls through to the downgrade, with the
    // entry still intact.
    if (entry.attempts < group_mesh::kMaxRelayBroadcastSends && relay_broadcast_usable(entry.group_id) &&
        send_relay_broadcast_frame(ciphertext_of(id, entry))) {
      ++entry.attempts;
      log::warn(kGroupMeshLogTarget, "Group broadcast delivery report lost, re-sent broadcast",
                {log::field("group_id", entry.group_id), log::field("msg_id", id),
                 log::field("attempts", entry.attempts)});
      // The wait for a report starts afresh from this send; with the old time the entry would be
      // due again at the next pass.
      entry.sent_at = clock_->now_monotonic();
      tracker.insert_or_assign(id, std::move(entry));
      continue;
    }
    downgrade_relay_broadcast(id, entry);
  }
}

}  // namespace velkor::engine
