// Group traffic that waited for its group's MLS state: buffered commits
// and messages stored under their limits, retried in arrival order once
// the group advanced, and aged out. An expired commit made on a branch
// concurrent with this device's (leading to an epoch this device reached
// by another commit) makes its group suspect of an epoch fork, once per
// member seen on that branch; a commit from an epoch not reached yet goes
// silently.
#include <algorithm>
#include <set>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/group_mesh_state.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/reserved_prefixes.h"
#include "platform/text/utf8.h"
#include "platform/time/rfc3339.h"

namespace velkor::engine {

namespace log = platform::log;
using group_mesh::PendingCommit;
using group_mesh::PendingGroupMessage;

namespace {

// Holds commits and messages per group and replays them. The two drains share one pattern: take
// the whole queue, try each entry, put back what must still wait. The message drain calls the
// commit drain whenever a buffered message moved the group on, then goes round again.
// prune_group_mesh_state only ages entries out and tries none. Entries that expire or are pushed
// out have their ids forgotten, so that a resend is not taken for a duplicate. Expired commits
// from another branch lead through report_concurrent_committers to detect_epoch_fork.
constexpr std::uint64_t kLifetimeNanos = group_mesh::kPendingLifetimeSecs * 1'000'000'000;
// Bounds the commit drain, where each pass that applied something allows another.
constexpr std::size_t kMaxCommitDrainPasses = 8;

}  // namespace

// store returns the entries its limits pushed out. Their ids must be forgotten here, or a resend
// would be skipped as already seen although the commit was never applied.
void Velkor::buffer_pending_commit(std::string_view group_id, PendingCommit commit) {
  for (const PendingCommit& gone : group_mesh_->pending_commits.store(group_id, std::move(commit))) {
    forget_seen_message_id(gone.sender, gone.message_id);
  }
}

void Velkor::buffer_pending_group_message(std::string_view group_id, PendingGroupMessage message) {
  for (const PendingGroupMessage& gone : group_mesh_->pending_group_messages.store(group_id, std::move(message))) {
    forget_seen_message_id(gone.sender, gone.message_id);
  }
}

// Searches the queues of all groups. With m1 buffered as ciphertext A, a call with m1 and B drops
// it and returns true; a call with m1 and A keeps it and returns false. The sender is not
// compared, and the seen ids are left alone.
bool Velkor::drop_pending_sealed_otherwise(std::string_view carrier_id, std::string_view ciphertext) {
  bool dropped = false;
  (void)group_mesh_->pending_group_messages.remove_if([&](const PendingGroupMessage& entry) {
    const bool other_seal = entry.message_id == carrier_id && entry.ciphertext != ciphertext;
    dropped = dropped || other_seal;
    return other_seal;
  });
  return dropped;
}

// An entry can be known by two ids, that of its carrier and, if it has one, that of its payload;
// either one matches.
bool Velkor::is_group_message_pending(std::string_view group_id, std::string_view id) const {
  const auto& queues = group_mesh_->pending_group_messages.queues();
  auto found = queues.find(group_id);
  if (found == queues.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const PendingGroupMessage& entry) {
    return entry.message_id == id || (entry.payload_message_id && *entry.payload_message_id == id);
  });
}

// A payload that does not parse or decode counts as not concurrent, so an unreadable entry cannot
// raise suspicion of a fork.
bool Velkor::is_concurrent_commit(std::string_view group_id, const PendingCommit& entry) const {
  auto payload = group_mesh::GroupMlsCommitPayload::parse(entry.payload);
  if (!payload) return false;
  auto commit = group_mesh::decode_base64_bounded(payload->ciphertext);
  return commit && group_mesh_->commit_lineage.place(group_id, payload->epoch, *commit) ==
                       group_mesh::CommitPlace::Concurrent;
}

void Velkor::report_concurrent_committers(std::string_view group_id, const std::vector<std::string>& committers) {
  bool news = false;
  for (const std::string& committer : committers) {
    // The call stands left of the || so that it runs for every committer. The other way round,
    // once ana was news, bo would go unrecorded and would count as news again later.
    news = group_mesh_->commit_lineage.note_other_branch(group_id, committer) || news;
  }
  // A group that already has a fork record is not examined again, even when another committer
  // turns up.
  if (news && !group_mesh_->epoch_fork_records.contains(group_id)) detect_epoch_fork(group_id);
}

// Returns true if at least one commit was applied. Passes repeat because an applied commit can
// make an earlier one fit: with c2 queued before c1, the first pass defers c2 and applies c1, the
// second applies c2, and the next take finds nothing and ends the loop.
bool Velkor::drain_pending_commits(std::string_view group_id) {
  auto& buffer = group_mesh_->pending_commits;
  std::size_t passes = 0;
  std::vector<std::string> concurrent;
  bool applied = false;
  for (;;) {
    auto entries = buffer.take(group_id);
    if (entries.empty()) break;
    ++passes;
    bool progress = false;
    std::deque<PendingCommit> retry;
    for (PendingCommit& entry : entries) {
      if (clock_->now_monotonic().nanos_since(entry.received_at) > kLifetimeNanos) {
        log::debug(kGroupMeshLogTarget, "Dropping expired pending commit",
                   {log::field("group_id", group_id), log::field("retry_count", entry.retry_count)});
        // Placed at expiry rather than at arrival, so the commit is judged against the lineage as
        // it stands now. The sender is copied because the next line still needs it.
        if (is_concurrent_commit(group_id, entry)) concurrent.push_back(entry.sender);
        forget_seen_message_id(entry.sender, entry.message_id);
        continue;
      }
      const GroupCommitOutcome outcome = process_group_commit(entry.sender, entry.payload);
      if (outcome.kind == GroupCommitOutcome::Kind::Applied) {
        progress = true;
      } else if (outcome.kind == GroupCommitOutcome::Kind::Deferred) {
        // Only deferred commits wait on. An outcome that is neither applied nor deferred drops the
        // entry.
        ++entry.retry_count;
        retry.push_back(std::move(entry));
      }
    }
    // Put back before the loop can end, so commits left over when progress stops or the pass limit
    // is reached stay buffered for a later drain.
    buffer.put_back(group_id, std::move(retry));
    applied = applied || progress;
    if (!progress || passes >= kMaxCommitDrainPasses) break;
  }
  buffer.erase_if_empty(group_id);
  // Reported after the last pass, so the epoch that detect_epoch_fork reads already includes the
  // commits applied here.
  report_concurrent_committers(group_id, concurrent);
  return applied;
}

void Velkor::drain_pending_group_messages(std::string_view group_id) {
  auto& buffer = group_mesh_->pending_group_messages;
  // Lasts for this one call and covers all its rounds.
  std::set<std::string, std::less<>> delivered_ids;
  for (;;) {
    auto entries = buffer.take(group_id);
    if (entries.empty()) break;
    bool consumed = false;
    std::deque<PendingGroupMessage> retry;
    for (PendingGroupMessage& entry : entries) {
      // One message can be buffered under several carriers. If carrier c1 with payload id m1 was
      // delivered, carrier c2 with m1 matches here: it is not shown twice, but it is acknowledged
      // under c2, the id its sender used for that copy.
      if (!delivered_ids.empty() && (delivered_ids.contains(entry.message_id) ||
                                     (entry.payload_message_id && delivered_ids.contains(*entry.payload_message_id)))) {
        log::debug(kGroupMeshLogTarget, "Buffered copy of a message this drain already delivered, dropping",
                   {log::field("group_id", group_id), log::field("msg_id", entry.message_id)});
        send_deferred_delivery_ack(entry.sender, entry.message_id, entry.arrival_transport);
        continue;
      }
      if (clock_->now_monotonic().nanos_since(entry.received_at) > kLifetimeNanos) {
        log::debug(kGroupMeshLogTarget, "Dropping expired pending group message",
                   {log::field("group_id", group_id), log::field("msg_id", entry.message_id)});
        forget_seen_message_id(entry.sender, entry.message_id);
        continue;
      }
      auto bytes = group_mesh::decode_base64_bounded(entry.ciphertext);
      if (!bytes) continue;
      GroupDecryptOutcome outcome = decrypt_group_payload(group_id, std::move(*bytes), entry.sender);
      switch (outcome.kind) {
        case GroupDecryptOutcome::Kind::Plaintext:
          break;
        case GroupDecryptOutcome::Kind::Consumed:
          // The entry gave the host nothing to show but changed the group state, so messages put
          // back in this round may now decrypt. The flag asks for another round.
          consumed = true;
          continue;
        case GroupDecryptOutcome::Kind::Rejected:
        case GroupDecryptOutcome::Kind::BehindWindow:
        case GroupDecryptOutcome::Kind::NotMlsFraming:
        case GroupDecryptOutcome::Kind::Dropped:
          // Forgetting the id lets a later resend be handled as new.
          forget_seen_message_id(entry.sender, entry.message_id);
          continue;
        case GroupDecryptOutcome::Kind::Retry:
          retry.push_back(std::move(entry));
          continue;
        case GroupDecryptOutcome::Kind::UnauthorizedCommit:
          // The commit was refused, hence the true for enforced. consumed stays unset, since the
          // group did not move on.
          report_unauthorized_membership_change(group_id, outcome.committer, std::move(outcome.added),
                                                std::move(outcome.removed), "sender_not_admin", true);
          continue;
      }
      // Runs before the sync prefix test, so sync frames have to be valid UTF-8 as well.
      if (!platform::text::is_valid_utf8(ByteView(outcome.plaintext))) {
        log::warn(kGroupMeshLogTarget, "Decrypted group payload is not valid UTF-8, dropping",
                  {log::field("group_id", group_id)});
        continue;
      }
      std::string text(as_text(outcome.plaintext));
      // Sync frames go to their own handler and raise no message event, but they are acknowledged
      // like other deliveries.
      if (text.starts_with(protocol::kDataSyncPrefix)) {
        delivered_ids.insert(entry.message_id);
        handle_sync_frame_bytes(group_id, entry.sender, std::string_view(text).substr(protocol::kDataSyncPrefix.size()));
        send_deferred_delivery_ack(entry.sender, entry.message_id, entry.arrival_transport);
        continue;
      }
      log::info(kGroupMeshLogTarget, "Delivered buffered group message after group state caught up",
                {log::field("group_id", group_id), log::field("msg_id", entry.message_id)});
      // Marks the payload id as seen too, so that a copy arriving later under that id is
      // recognised. The time is set to now, which starts its lifetime afresh.
      if (entry.payload_message_id) {
        group_mesh_->seen_group_message_ids.insert_or_assign(
            group_mesh::SeenGroupMessage::of(entry.sender, *entry.payload_message_id), clock_->now_monotonic());
      }
      // The host sees the payload id when there is one, otherwise the carrier id; the
      // acknowledgement uses the carrier id in both cases. An entry with carrier c1 and payload m1
      // is shown as m1 and acknowledged as c1.
      const std::string delivered_id = entry.payload_message_id.value_or(entry.message_id);
      delivered_ids.insert(entry.message_id);
      delivered_ids.insert(delivered_id);
      SurfacedGroupPayload surfaced = surface_group_payload(std::move(text), std::move(entry.forward_info), entry.sender);
      emit_event(ProtocolEvent::GroupMessageReceived{
          .group_id = std::string(group_id),
          .sender = entry.sender,
          .content = std::move(surfaced.content),
          .timestamp = entry.event_timestamp.value_or(platform::time::format_rfc3339(
              clock_->now_unix_nanos(), platform::time::UtcSuffix::PlusZero)),
          .message_id = delivered_id,
          .reply_to_msg = std::move(entry.reply_to),
          .forward_info = std::move(surfaced.forward_info),
          .media_metadata = std::move(surfaced.media_metadata),
          .content_type = std::move(surfaced.content_type)});
      // Sent after the event, so the sender hears of delivery only once the message was handed to
      // the host.
      send_deferred_delivery_ack(entry.sender, entry.message_id, entry.arrival_transport);
    }
    buffer.put_back(group_id, std::move(retry));
    // If nothing moved the group on, the entries just put back would get the same answer again, so
    // the loop stops instead of spinning.
    if (!consumed) break;
    // Commits go first: they may reach the epoch that the waiting messages need.
    drain_pending_commits(group_id);
    if (buffer.empty()) break;
  }
  buffer.erase_if_empty(group_id);
}

void Velkor::send_deferred_delivery_ack(std::string_view recipient, std::string_view carrier_id,
                                        std::optional<protocol::TransportType> arrival) {
  // Without a recorded arrival transport there is no route to answer on, so no acknowledgement is
  // sent.
  if (!arrival) return;
  // The copy was a signed control frame whose key is not kept here; the
  // key agreed with its sender, when there is one, makes the proof.
  if (auto sent = send_delivery_ack(recipient, std::string(carrier_id), 0, *arrival, AckProofSource{}); !sent) {
    log::error(kGroupMeshLogTarget, "Failed to send deferred delivery ACK for drained group message",
               {log::field("msg_id", carrier_id), log::field("error", sent.error().display())});
  }
}

// Drops expired seen ids, caps the rest, then removes expired entries from both buffers. It covers
// groups that no drain visits, whose entries would otherwise stay past their lifetime.
void Velkor::prune_group_mesh_state() {
  const platform::time::Instant now = clock_->now_monotonic();
  const auto expired = [&](platform::time::Instant at) { return now.nanos_since(at) >= kLifetimeNanos; };
  auto& seen = group_mesh_->seen_group_message_ids;
  std::erase_if(seen, [&](const auto& entry) { return expired(entry.second); });
  if (seen.size() > group_mesh::kSeenIdCap) {
    // The newest 10,000 stay: a partial selection, then a rebuild.
    std::vector<std::pair<group_mesh::SeenGroupMessage, platform::time::Instant>> entries(
        std::make_move_iterator(seen.begin()), std::make_move_iterator(seen.end()));
    seen.clear();
    // Sorting by newest first only up to the last place kept is cheaper than a full sort. With a
    // cap of 3 and times 5, 9, 1, 7, the first three places hold 9, 7 and 5 in some order, and the
    // resize drops 1. The size test above guarantees that this place exists.
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(group_mesh::kSeenIdCap - 1),
                     entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    entries.resize(group_mesh::kSeenIdCap);
    for (auto& [id, at] : entries) seen.emplace(std::move(id), at);
  }

  std::vector<std::pair<std::string, std::string>> forget;  // sender, carrier id
  std::vector<std::pair<std::string, std::vector<std::string>>> concurrent;
  for (auto& [group_id, gone] :
       group_mesh_->pending_commits.remove_if([&](const PendingCommit& entry) { return expired(entry.received_at); })) {
    std::vector<std::string> committers;
    for (PendingCommit& entry : gone) {
      // Has to come before the next line, which moves the sender and the message id out of the
      // entry.
      if (is_concurrent_commit(group_id, entry)) committers.push_back(entry.sender);
      forget.emplace_back(std::move(entry.sender), std::move(entry.message_id));
    }
    concurrent.emplace_back(group_id, std::move(committers));
  }
  // A group whose expired commits were not concurrent has an empty list here, which brings no news
  // and starts no fork detection.
  for (const auto& [group_id, committers] : concurrent) report_concurrent_committers(group_id, committers);
  for (auto& [group_id, gone] : group_mesh_->pending_group_messages.remove_if(
           [&](const PendingGroupMessage& entry) { return expired(entry.received_at); })) {
    for (PendingGroupMessage& entry : gone) forget.emplace_back(std::move(entry.sender), std::move(entry.message_id));
  }
  for (const auto& [sender, id] : forget) forget_seen_message_id(sender, id);
}

// Records and announces a suspected fork; it repairs nothing itself.
void Velkor::detect_epoch_fork(std::string_view group_id) {
  auto& records = group_mesh_->epoch_fork_records;
  // Makes room before the insert by dropping the record detected longest ago, so the map stays
  // within its cap.
  if (records.size() >= group_mesh::kMaxEpochForkRecords) {
    auto oldest = records.begin();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->second.detected_at < oldest->second.detected_at) oldest = it;
    }
    records.erase(oldest);
  }
  std::optional<std::uint64_t> local_epoch;
  // The roster read refreshes the cached members and warns of unproven leaves before the epoch is
  // read. If it fails, the epoch stays empty, but the fork is still recorded and announced.
  if (report_unproven_group_leaves(group_id)) local_epoch = local_group_epoch(group_id);
  if (!local_epoch) {
    log::warn(kGroupMeshLogTarget,
              "Could not read local MLS epoch during fork detection — MLS unavailable or group not found",
              {log::field("group_id", group_id)});
  }
  log::warn(kGroupMeshLogTarget, "Potential epoch fork detected — buffered commits expired without resolution",
            {log::field("group_id", group_id),
             log::field("local_epoch", local_epoch ? std::to_string(*local_epoch) : std::string("none"))});
  // Stored before the event is raised. While the record exists, report_concurrent_committers does
  // not start detection for this group again.
  records.insert_or_assign(std::string(group_id), group_mesh::EpochForkRecord{.local_epoch = local_epoch,
                                                                              .group_id = std::string(group_id),
                                                                              .detected_at = clock_->now_monotonic(),
                                                                              .resolving = false});
  emit_event(ProtocolEvent::GroupEpochForkDetected{.group_id = std::string(group_id), .local_epoch = local_epoch});
}

}  // namespace velkor::engine
