// Version offers: what this device holds of a space (versions), what it
// removed (floors) and what it wants (patterns), spaced per peer and cut
// into frames of bounded size. Best effort: nothing reports a failure.
#include <algorithm>

#include "data_sync/data_sync.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using log::field;

namespace {

// One document's line in an offer. The pointers refer into the maps of the OfferContent it was
// built from, which must outlive it and stay unchanged. The weight is 1 for a version or a floor
// alone and 2 for both.
struct OfferEntry {
  const std::string* doc = nullptr;
  const std::string* version = nullptr;
  const std::string* floor = nullptr;
  std::size_t weight() const { return (version != nullptr ? 1 : 0) + (floor != nullptr ? 1 : 0); }
};

// Versions and floors merged by name, in byte order.
std::vector<OfferEntry> offer_entries(const OfferContent& content) {
  std::vector<OfferEntry> entries;
  entries.reserve(content.docs.size() + content.gone.size());
  auto doc = content.docs.begin();
  auto gone = content.gone.begin();
  // A merge of two sorted maps, which works because both are ordered by the same byte comparison.
  // With docs a, c and gone b, c it yields a with a version, b with a floor, and c with both, of
  // weights 1, 1 and 2.
  while (doc != content.docs.end() || gone != content.gone.end()) {
    if (gone == content.gone.end() || (doc != content.docs.end() && doc->first < gone->first)) {
      entries.push_back({&doc->first, &doc->second, nullptr});
      ++doc;
    } else if (doc == content.docs.end() || gone->first < doc->first) {
      entries.push_back({&gone->first, nullptr, &gone->second});
      ++gone;
    } else {
      entries.push_back({&doc->first, &doc->second, &gone->second});
      ++doc;
      ++gone;
    }
  }
  return entries;
}

}  // namespace

// Tests and claims in one step: a true result has already recorded the time, so the caller should
// go on to send. A key not seen before is due at once. A refusal leaves the old time in place, so
// repeated calls do not push the next offer further away.
bool DataSync::version_offer_due(const std::string& key) {
  const platform::time::Instant now = port_.monotonic_now();
  auto last = last_version_offer_.find(key);
  if (last != last_version_offer_.end() && now.nanos_since(last->second) < kVersionOfferSpacingSecs * kNanosPerSec) {
    return false;
  }
  last_version_offer_.insert_or_assign(key, now);
  return true;
}

// Sends without asking whether an offer is due, but records the time first, so a version_offer_due
// call with this peer as key is refused until the spacing has passed.
void DataSync::offer_versions_to_peer(std::string_view peer, std::string_view cause) {
  last_version_offer_.insert_or_assign(std::string(peer), port_.monotonic_now());
  offer_space_versions(peer, SyncRoute::peer(), cause);
}

// Forgets the time of the last offer, so the next version_offer_due for this key succeeds at once.
void DataSync::release_offer_spacing(std::string_view peer) {
  if (auto last = last_version_offer_.find(peer); last != last_version_offer_.end()) last_version_offer_.erase(last);
}

// Offers a group's versions to the one member given, not to the whole group, and only when every
// other member is data capable, the same gate as in replication_route. An unknown group is
// ignored.
void DataSync::offer_versions_on_contact(std::string_view group_id, std::string_view member,
                                         std::string_view cause) {
  auto members = port_.group_member_list(group_id);
  if (!members) return;
  const std::string& self = port_.local_user_id();
  const bool capable = store_.enabled() && std::ranges::all_of(*members, [&](const std::string& m) {
                         return m == self || port_.peer_is_data_capable(m);
                       });
  if (!capable) {
    hold_group_gate(group_id, *members);
    return;
  }
  // Spacing is kept per member and group, so an offer in one group does not delay one to the same
  // member in another. The key is claimed only after the gate has been passed; a closed gate uses
  // up no spacing.
  std::string key(member);
  key += kKeySeparator;
  key += group_id;
  if (version_offer_due(key)) offer_space_versions(group_id, SyncRoute::to_member(std::string(member)), cause);
}

// If the documents cannot be listed, nothing is sent at all, not even the floors. Otherwise an
// offer goes out even when there are no documents, since it is not a reply.
void DataSync::offer_space_versions(std::string_view space, const SyncRoute& route, std::string_view cause) {
  auto docs = version_offer_entries(space);
  if (!docs) {
    log::warn(kDataSyncLogTarget, "Could not read document versions",
              {field("peer", space), field("cause", cause), field("error", docs.error().display())});
    return;
  }
  OfferContent content{.want = declared_interest_for(space, route),
                       .docs = std::move(*docs),
                       .gone = removal_floors_for_offer(space, route)};
  log::debug(kDataSyncLogTarget, "Offering document versions",
             {field("space", space), field("cause", cause),
              field("docs", static_cast<std::uint64_t>(content.docs.size())),
              field("gone", static_cast<std::uint64_t>(content.gone.size()))});
  send_version_offers(space, route, content, false, false);
}

void DataSync::send_version_offers(std::string_view space, const SyncRoute& route, const OfferContent& content,
                                   bool reply, bool partial) {
  // Only an empty reply is dropped. An empty first offer is still sent, as one frame, and carries
  // the wanted patterns.
  if (reply && content.docs.empty() && content.gone.empty()) return;
  const std::vector<OfferEntry> entries = offer_entries(content);
  std::vector<VersionsBody> frames(1);
  std::size_t weight = 0;
  for (const OfferEntry& entry : entries) {
    // An entry is never split, so a document's version and floor travel in the same frame. With a
    // limit of 4, weights 2, 1 and 2 give a frame of 3 and one of 2. The weight > 0 test keeps an
    // empty frame from being closed.
    if (weight > 0 && weight + entry.weight() > kMaxOfferEntries) {
      frames.emplace_back();
      weight = 0;
    }
    // Taken after the possible emplace_back, which may move the frames and would leave an earlier
    // reference dangling.
    VersionsBody& frame = frames.back();
    if (entry.version != nullptr) frame.docs.emplace(*entry.doc, *entry.version);
    if (entry.floor != nullptr) frame.gone.emplace(*entry.doc, *entry.floor);
    weight += entry.weight();
  }
  // Known only once all entries are placed, hence the second loop. When the offer was cut, each
  // frame is marked partial, the last one too, as none of them lists everything.
  const bool cut = frames.size() > 1;
  for (VersionsBody& frame : frames) {
    frame.reply = reply;
    frame.partial = partial || cut;
    frame.want = content.want;
    send_sync_frame(space, route, std::move(frame));
  }
}

// Fails only when the list of documents cannot be read. A single document whose version cannot be
// read is logged and left out, so it does not hold back the others.
std::expected<TextMap, protocol::ProtocolError> DataSync::version_offer_entries(std::string_view space) {
  auto docs = store_.list_docs(space);
  if (!docs) return std::unexpected(std::move(docs.error()));
  TextMap versions;
  for (const std::string& doc : *docs) {
    auto version = encoded_doc_version(space, doc);
    if (!version) {
      log::warn(datastore::kDataLogTarget, "Leaving a document out of the version offer: its version cannot be read",
                {field("space", space), field("doc", doc), field("error", version.error().display())});
      continue;
    }
    versions.emplace(doc, std::move(*version));
  }
  return versions;
}

std::expected<std::string, protocol::ProtocolError> DataSync::encoded_doc_version(std::string_view space,
                                                                                  std::string_view doc) {
  auto entry = store_.enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return platform::codec::base64_standard((*entry)->handle.encoded_current_version());
}

TextMap DataSync::removal_floors_for_offer(std::string_view space, const SyncRoute& route) {
  // A peer that has not advertised level 4 gets no floors, and its offer then goes out without
  // "gone". Group and member routes are not tested here.
  if (route.kind == SyncRoute::Kind::Peer &&
      !(port_.peer_syncs_documents(space) && port_.peer_advertised_data_level(space, 4))) {
    return {};
  }
  auto storage = store_.resolve_storage();
  if (!storage) return {};
  if (auto valid = datastore::validate_space_name(space); !valid) {
    log::warn(kDataSyncLogTarget, "Could not read this space's removals",
              {field("space", space), field("error", valid.error().into_protocol_error().display())});
    return {};
  }
  // Has to come before removal_records is read, as that call takes no space and the loop below
  // relies on this space's records being loaded.
  store_.load_space_index(*storage, space);
  TextMap floors;
  // Keys sort by space and then by document name, and the empty name sorts before all others, so
  // lower_bound lands on the first record of this space. The loop ends at the first key of another
  // space.
  const auto& records = store_.removal_records();
  for (auto it = records.lower_bound(datastore::DocKey(std::string(space), std::string()));
       it != records.end() && it->first.first == space; ++it) {
    floors.emplace(it->first.second, it->second.gone);
  }
  return floors;
}

// A peer route goes through offer_versions_to_peer, which restarts that peer's spacing; a group
// route is sent directly and leaves the recorded times alone. Without a route nothing is sent.
void DataSync::push_or_offer(std::string_view space, std::optional<std::string_view> origin,
                             std::string_view cause) {
  const std::optional<SyncRoute> route = replication_route(space, origin);
  if (!route) return;
  if (route->kind == SyncRoute::Kind::Peer) {
    offer_versions_to_peer(space, cause);
  } else {
    offer_space_versions(space, *route, cause);
  }
}

}  // namespace velkor::data_sync
