// Relay sync upkeep: which groups the Internet relay has confirmed, the
// host's registration request, registrations re-sent while unanswered
// (three sends at most, 30 s apart) and the edges of the Internet link:
// coming up registers every known unsynced group, going down ends all
// relay sync, forgets the relay's capabilities and re-delivers every
// tracked broadcast per member.

#include "engine/groups/group_lookup.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/relay_broadcasts.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::int64_t kRegistrationRetryNanos = 30'000'000'000;
constexpr std::uint32_t kMaxRegistrationSends = 3;

}  // namespace

// Synced is tested first, so it wins if a group that is already confirmed also has a registration
// waiting.
GroupRelaySync Velkor::group_relay_sync_state(std::string_view group_id) const {
  if (group_mesh_->relay_synced_groups.contains(group_id)) return GroupRelaySync::Synced;
  if (group_mesh_->relay_registrations.contains(group_id)) return GroupRelaySync::Pending;
  return GroupRelaySync::NotRegistered;
}

// True means either already synced or just sent, and false that nothing was sent. An empty member
// list alone is no error: the group is reported as not found only if the cache has no entry for it
// either.
std::expected<bool, ProtocolError> Velkor::request_group_relay_registration(std::string_view group_id) {
  if (group_mesh_->relay_synced_groups.contains(group_id)) return true;
  const std::vector<std::string> members = fresh_or_cached_members(group_id);
  if (members.empty() && !group_mesh_->group_members.contains(group_id)) {
    return std::unexpected(ProtocolError::group_not_found(std::string(group_id)));
  }
  return register_group_with_relay(group_id, std::nullopt, members);
}

void Velkor::retry_relay_registrations() {
  auto& registrations = group_mesh_->relay_registrations;
  if (!config_.group.relay_enabled || registrations.empty() || !internet_transport_available()) return;
  // 30,000,000,000 ns become 30,000 ms to match the stored times. At 100,000 ms the limit is
  // 70,000, so a registration sent at 70,000 is due and one sent at 70,001 is not.
  const std::int64_t limit_ms = clock_->now_unix_millis() - kRegistrationRetryNanos / 1'000'000;
  // Due groups are copied out first, because the loop below erases from the map and
  // register_group_with_relay writes to it.
  std::vector<std::pair<std::string, std::uint32_t>> due;
  for (const auto& [group_id, registration] : registrations) {
    if (registration.last_sent_unix_ms <= limit_ms) due.emplace_back(group_id, registration.attempts);
  }
  for (const auto& [group_id, attempts] : due) {
    const bool known = group_mesh_->group_members.contains(group_id);
    const bool synced = group_mesh_->relay_synced_groups.contains(group_id);
    // With 1 or 2 attempts a known, unsynced group is sent again. If that send fails, the entry
    // keeps its old time and count and is due again at the next call.
    if (attempts < kMaxRegistrationSends && known && !synced) {
      (void)register_group_with_relay(group_id, std::nullopt, fresh_or_cached_members(group_id));
      continue;
    }
    registrations.erase(group_id);
    log::debug(kGroupMeshLogTarget, "Expired unanswered relay group registration",
               {log::field("group_id", group_id), log::field("attempts", attempts)});
    // The host hears of a timeout only when the sends ran out. An entry dropped because its group
    // is gone or already synced goes without an event.
    if (attempts >= kMaxRegistrationSends && known && !synced) {
      emit_event(group_relay_sync_changed_event(group_id, false, "ack_timeout"));
    }
  }
}

// Acts only when the link's state differs from the one stored at the last call, so it has to be
// called repeatedly; calls between two changes do nothing.
void Velkor::track_internet_relay_link() {
  if (!config_.group.relay_enabled) return;
  const bool available = internet_transport_available();
  const bool previous = std::exchange(group_mesh_->internet_was_available, available);
  if (available && !previous) {
    // The ids are copied so that the loop does not walk group_members while the member lookups and
    // sends run.
    std::vector<std::string> known;
    for (const auto& entry : group_mesh_->group_members) known.push_back(entry.first);
    for (const std::string& group_id : known) {
      if (group_mesh_->relay_synced_groups.contains(group_id)) continue;
      (void)register_group_with_relay(group_id, std::nullopt, fresh_or_cached_members(group_id));
    }
  } else if (previous && !available) {
    // Groups that were synced or still waiting are merged, each id once, so that a group found in
    // both gets a single event. Both sets are emptied before the first event, by which time
    // group_relay_sync_state answers NotRegistered.
    std::vector<std::string> dropped(group_mesh_->relay_synced_groups.begin(), group_mesh_->relay_synced_groups.end());
    group_mesh_->relay_synced_groups.clear();
    for (const auto& entry : group_mesh_->relay_registrations) {
      if (std::find(dropped.begin(), dropped.end(), entry.first) == dropped.end()) dropped.push_back(entry.first);
    }
    group_mesh_->relay_registrations.clear();
    for (const std::string& group_id : dropped) {
      emit_event(group_relay_sync_changed_event(group_id, false, "internet_dropped"));
    }
    clear_relay_capabilities();
    // The tracker is emptied before the fan-out starts and the loop walks a local map, so nothing
    // the downgrades do to the tracker can disturb it. The clear is needed because a moved-from
    // container is not guaranteed to be empty.
    group_mesh::RelayBroadcasts broadcasts = std::move(group_mesh_->relay_broadcasts);
    group_mesh_->relay_broadcasts.clear();
    for (const auto& [id, entry] : broadcasts) downgrade_relay_broadcast(id, entry);
  }
}

}  // namespace velkor::engine
