// With whom a space replicates (its name decides: a known group's id, else
// a peer's user id), the gate that holds group replication closed while
// members of unknown capability remain, and the interest this device
// declares per space.
#include <algorithm>

#include "data_sync/data_sync.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using log::field;

// Picks where a change goes, or nullopt when it must go nowhere. With an unknown group id the
// space is taken as a peer's user id. A change that came from that same peer is not sent back to
// it, and one from any other origin, or a local one, goes out if the peer syncs documents.
std::optional<SyncRoute> DataSync::replication_route(std::string_view space,
                                                     std::optional<std::string_view> origin) {
  std::optional<std::vector<std::string>> members = port_.group_members_of_space(space);
  if (!members) {
    if (origin && *origin == space) return std::nullopt;
    if (port_.peer_syncs_documents(space)) return SyncRoute::peer();
    return std::nullopt;
  }
  // In a group, any change that carries an origin stops here, so only local changes are sent to
  // the group and members do not relay each other's.
  if (origin) return std::nullopt;
  const std::string& self = port_.local_user_id();
  const bool capable = store_.enabled() && std::ranges::all_of(*members, [&](const std::string& member) {
                         return member == self || port_.peer_is_data_capable(member);
                       });
  if (capable) return SyncRoute::group();
  hold_group_gate(space, *members);
  return std::nullopt;
}

// Repeats the capability test of the callers to learn which members failed it. The list can be
// empty, because the callers also close the gate when the store is disabled, and then there is
// nobody to probe.
void DataSync::hold_group_gate(std::string_view space, const std::vector<std::string>& members) {
  const std::string& self = port_.local_user_id();
  std::vector<std::string> unknown;
  for (const std::string& member : members) {
    if (member != self && !port_.peer_is_data_capable(member)) unknown.push_back(member);
  }
  if (unknown.empty()) return;
  log::debug(kDataSyncLogTarget, "Group replication is held closed by members of unknown capability; probing",
             {field("space", space), field("unknown", static_cast<std::uint64_t>(unknown.size()))});
  port_.backfill_rich_capability(unknown);
}

// All checks run before space_interest_ is touched, so a refused call leaves the old interest in
// place.
DataSync::Result DataSync::set_interest(std::string_view space, std::vector<std::string> patterns) {
  if (auto valid = datastore::validate_space_name(space); !valid) {
    return std::unexpected(valid.error().into_protocol_error());
  }
  if (auto storage = store_.resolve_storage(); !storage) return std::unexpected(std::move(storage.error()));
  if (auto checked = check_interest_patterns(patterns); !checked) return checked;

  // The interest as it stood, kept to tell a real change from a repeated call. The single pattern
  // "*" is stored as no entry, so setting {"*"} on a space without one leaves both before and now
  // empty and sends no offer.
  std::optional<std::vector<std::string>> before;
  if (auto entry = space_interest_.find(space); entry != space_interest_.end()) before = entry->second;
  std::optional<std::vector<std::string>> now;
  if (patterns.size() == 1 && patterns.front() == "*") {
    if (auto entry = space_interest_.find(space); entry != space_interest_.end()) space_interest_.erase(entry);
  } else {
    // Must be copied before patterns is moved into the map on the next line.
    now = patterns;
    space_interest_.insert_or_assign(std::string(space), std::move(patterns));
  }
  if (before == now) return {};
  if (port_.sync_running()) push_or_offer(space, std::nullopt, "interest_changed");
  return {};
}

bool DataSync::doc_in_interest(std::string_view space, std::string_view doc) const {
  return data_sync::doc_in_interest(space_interest_, space, doc);
}

// Returns nullopt for a peer that has not advertised level 5, even if an interest is set here.
// Group and member routes skip that test. A space without an entry also gives nullopt, which is
// how set_interest stores "*".
std::optional<std::vector<std::string>> DataSync::declared_interest_for(std::string_view space,
                                                                         const SyncRoute& route) {
  if (route.kind == SyncRoute::Kind::Peer &&
      !(port_.peer_syncs_documents(space) && port_.peer_advertised_data_level(space, 5))) {
    return std::nullopt;
  }
  if (auto entry = space_interest_.find(space); entry != space_interest_.end()) return entry->second;
  return std::nullopt;
}

}  // namespace velkor::data_sync
