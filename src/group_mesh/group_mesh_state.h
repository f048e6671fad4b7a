// GroupMeshState: the in-memory bookkeeping of group messaging beside the
// MLS groups: member lists, seen carrier ids, frame counters, relay
// registrations and the rate limits of the security reports. Nothing in it
// is persisted; it is rebuilt from the MLS state and from traffic. Not
// locked: the engine's protocol lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/sender_hash.h"
#include "group_mesh/commit_lineage.h"
#include "group_mesh/group_copy_seals.h"
#include "group_mesh/pending_entries.h"
#include "group_mesh/released_group_frames.h"
#include "group_mesh/relay_broadcasts.h"
#include "group_mesh/report_rate_limit.h"
#include "platform/time/clock.h"

namespace velkor::group_mesh {

// Directed replication frames sent in the group's current epoch since its
// last whole-roster send.
struct DirectedFrameCounter {
  std::uint64_t epoch = 0;
  std::uint32_t count = 0;
  friend bool operator==(const DirectedFrameCounter&, const DirectedFrameCounter&) = default;
};

// A registration sent to the Internet relay and not confirmed yet.
struct RelayRegistration {
  std::int64_t last_sent_unix_ms = 0;  // wall clock
  std::uint32_t attempts = 0;          // saturating
  friend bool operator==(const RelayRegistration&, const RelayRegistration&) = default;
};

// A group suspected of an epoch fork: a buffered commit from a branch
// concurrent with this device's expired.
struct EpochForkRecord {
  std::optional<std::uint64_t> local_epoch;  // none when it could not be read
  std::string group_id;
  platform::time::Instant detected_at;
  bool resolving = false;  // taken up by the fork resolution
};
inline constexpr std::size_t kMaxEpochForkRecords = 32;

// A member announced leaving; the remaining members elect who removes it.
struct LeaveElection {
  platform::time::Instant started_at;
  std::optional<platform::time::Instant> last_attempt_at;
};
// (group id, leaving member id).
using LeaveElectionKey = std::pair<std::string, std::string>;

// (group id, peer id, site byte) and (group id, sender id, enforced).
using UnprovenLeafKey = std::tuple<std::string, std::string, std::uint8_t>;
using UnauthorizedChangeKey = std::tuple<std::string, std::string, bool>;

// Seen carrier ids live this long; past the cap the oldest go.
inline constexpr std::uint64_t kSeenIdLifetimeSecs = 300;
inline constexpr std::size_t kSeenIdCap = 10'000;

// A carrier id as one sender's: a copy anyone else sends under it is
// another message.
struct SeenGroupMessage {
  core::SenderHash sender;
  std::string id;

  static SeenGroupMessage of(std::string_view sender, std::string_view id) {
    return SeenGroupMessage{.sender = core::SenderHash::of(sender), .id = std::string(id)};
  }
  auto operator<=>(const SeenGroupMessage&) const = default;
};

struct GroupMeshState {
  // Proven member ids per group, as last read from its roster.
  std::map<std::string, std::vector<std::string>, std::less<>> group_members;
  // Carrier ids of group traffic by sender, with the monotonic instant
  // first seen.
  std::map<SeenGroupMessage, platform::time::Instant> seen_group_message_ids;
  std::map<std::string, DirectedFrameCounter, std::less<>> directed_frame_counters;
  ReleasedGroupFrames released_frames;
  GroupCopySeals copy_seals;
  PendingBuffer<PendingCommit> pending_commits{kPendingCommitLimits};
  PendingBuffer<PendingGroupMessage> pending_group_messages{kPendingMessageLimits};
  // Groups whose registration the Internet relay confirmed.
  std::set<std::string, std::less<>> relay_synced_groups;
  std::map<std::string, RelayRegistration, std::less<>> relay_registrations;
  RelayBroadcasts relay_broadcasts;
  // The Internet link as the previous maintenance pass found it.
  bool internet_was_available = false;
  std::map<LeaveElectionKey, LeaveElection> leave_elections;
  std::map<std::string, EpochForkRecord, std::less<>> epoch_fork_records;
  CommitLineage commit_lineage;
  ReportRateLimit<UnauthorizedChangeKey> unauthorized_change_reports;
  ReportRateLimit<UnprovenLeafKey> unproven_leaf_reports;
};

// Counts a group frame sent in `epoch`: a new epoch restarts the count, a
// whole-roster frame clears it, a directed one adds 1 (saturating).
void record_group_frame_sent(GroupMeshState& state, std::string_view group_id, std::uint64_t epoch,
                             bool whole_roster);

// Frames to one member per group and epoch between two whole-roster sends:
// each leaves a gap in every other member's view of the sender's ratchet.
inline constexpr std::uint32_t kDirectedFrameBudget = 256;

// Whether a frame to one member in `epoch` would go beyond the budget; so
// is every such frame of a group this device has sent nothing in since it
// started, as it cannot tell how many went out before.
bool directed_frame_budget_spent(const GroupMeshState& state, std::string_view group_id, std::uint64_t epoch);

}  // namespace velkor::group_mesh
