// Attachment bytes on demand: a fetch asks the peer of a one-to-one space
// or one member of a group; the asked device tells its host, which provides
// the bytes (over the media path one-to-one, as chunk frames in a group) or
// declines. Both sides keep bounded tables with time windows.
#include <algorithm>

#include "data_sync/data_sync.h"
#include "datastore/attachment_hash.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using log::field;
using protocol::ProtocolError;

namespace {

// Division drops the fraction, so 29.9 s counts as 29 and is still inside a 30 s window, while a
// limit tested with >= is reached at the full second.
std::uint64_t whole_secs_between(platform::time::Instant later, platform::time::Instant earlier) {
  return later.nanos_since(earlier) / kNanosPerSec;
}

// For the host's calls, where a malformed hash comes back as an error. The frame handlers validate
// directly instead, and answer a bad hash with a log line and success.
std::expected<void, ProtocolError> check_hash(std::string_view hash) {
  if (auto valid = datastore::validate_attachment_hash(hash); !valid) {
    return std::unexpected(ProtocolError::invalid_argument(valid.error().display()));
  }
  return {};
}

}  // namespace

// Serves two tables: pending_fetches_ puts the space first, blob_requests_ the requester. The
// member asked is not part of the key, so a space holds one fetch per hash, whoever it was put to.
// end_fetch and the request budget split the key at its first separator, so the first part must
// not contain that character.
std::string fetch_key(std::string_view first, std::string_view hash) {
  std::string key(first);
  key += kKeySeparator;
  key += hash;
  return key;
}

// Without a member the fetch is one-to-one, and such a space carries its peer's id as its name, so
// the sender must equal the space.
bool DataSync::fetch_put_to(const PendingFetch& fetch, std::string_view space, std::string_view sender) const {
  return fetch.member ? *fetch.member == sender : space == sender;
}

// Success means the question is out or was already put. The outcome comes later as an event, or
// through the media path, which finds the fetch by (peer, hash).
DataSync::Result DataSync::fetch_attachment(std::string_view space, std::string_view hash) {
  if (!store_.enabled()) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto valid = check_hash(hash); !valid) return valid;
  if (port_.group_members_of_space(space)) {
    return std::unexpected(ProtocolError::invalid_argument(
        "space " + std::string(space) +
        " is a group: a reference names bytes and not who holds them, so ask a member with data_fetch_attachment_from"));
  }
  if (!port_.peer_supports_data_v3(space)) {
    return std::unexpected(
        ProtocolError::invalid_argument("peer " + std::string(space) + " did not advertise attachment carriage"));
  }
  const std::string key = fetch_key(space, hash);
  // Runs before the lookup so that a fetch past its lifetime ends with a "timeout" event instead
  // of being silently replaced below.
  expire_fetches();
  const platform::time::Instant now = port_.monotonic_now();
  // The window counts from asked_at, which arriving data also moves forward. A repeat after 10 s
  // sends nothing and still succeeds; one after 45 s falls through, replaces the entry and asks
  // again.
  if (auto found = pending_fetches_.find(key);
      found != pending_fetches_.end() && whole_secs_between(now, found->second.asked_at) < kFetchRepeatWindowSecs) {
    log::debug(kDataSyncLogTarget, "Blob fetch repeated inside its window; already asked", {field("space", space)});
    return {};
  }
  make_room_for_fetch(key);
  pending_fetches_.insert_or_assign(key, PendingFetch{.member = std::nullopt, .asked_at = now, .declared = std::nullopt, .chunks = {}});
  send_sync_frame(space, SyncRoute::peer(), NeedBlobBody{std::string(hash), std::nullopt});
  return {};
}

DataSync::Result DataSync::fetch_attachment_from(std::string_view space, std::string_view member,
                                                 std::string_view hash) {
  if (!store_.enabled()) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto valid = check_hash(hash); !valid) return valid;
  auto members = port_.group_members_of_space(space);
  if (!members) {
    return std::unexpected(
        ProtocolError::invalid_argument("space " + std::string(space) + " is not a group; use data_fetch_attachment"));
  }
  // Membership is read from the port at the time of the call. The checks that follow narrow it
  // further: not this device, known to take replication frames, and not known to lack group
  // attachments.
  if (std::ranges::find(*members, member) == members->end()) {
    return std::unexpected(
        ProtocolError::invalid_argument(std::string(member) + " is not a member of " + std::string(space)));
  }
  if (member == port_.local_user_id()) {
    return std::unexpected(ProtocolError::invalid_argument(
        "a group fetch names another member to ask, and a device is not a peer of itself"));
  }
  if (!port_.peer_is_data_capable(member)) {
    return std::unexpected(ProtocolError::invalid_argument(
        "nothing is known about whether member " + std::string(member) +
        " receives replication frames inside a group, and a question they cannot intercept would be shown to them "
        "as text"));
  }
  // Lack of carriage refuses the fetch only when the member advertised level 1 or 2. A
  // data-capable member that advertised neither is still asked, since nothing says it cannot
  // answer.
  if (!port_.peer_carries_group_attachments(member) &&
      (port_.peer_advertised_data_level(member, 1) || port_.peer_advertised_data_level(member, 2))) {
    return std::unexpected(ProtocolError::invalid_argument("member " + std::string(member) +
                                                           " does not carry attachment bytes inside a group"));
  }
  const std::string key = fetch_key(space, hash);
  expire_fetches();
  const platform::time::Instant now = port_.monotonic_now();
  // The key leaves out the member, so an entry found here may have been put to someone else. The
  // same member is held to the repeat window; a different one takes the place at once, and the
  // earlier fetch ends as "evicted" so that the host hears about it.
  if (auto found = pending_fetches_.find(key); found != pending_fetches_.end()) {
    if (found->second.member == member) {
      if (whole_secs_between(now, found->second.asked_at) < kFetchRepeatWindowSecs) {
        log::debug(kDataSyncLogTarget, "Blob fetch repeated inside its window; already asked",
                   {field("space", space), field("peer", member)});
        return {};
      }
    } else {
      // Copied first because the erase destroys the entry that holds it, and end_fetch reports it
      // as the peer.
      const std::optional<std::string> asked = found->second.member;
      pending_fetches_.erase(found);
      end_fetch(key, asked, "evicted");
    }
  }
  make_room_for_fetch(key);
  // Asking the same member again after the window starts from nothing: chunks collected so far and
  // the declared count go with the old entry.
  pending_fetches_.insert_or_assign(key, PendingFetch{.member = std::string(member), .asked_at = now, .declared = std::nullopt, .chunks = {}});
  // The body repeats the member's id because the receiving device compares it with its own user id
  // and ignores a request that names another.
  send_sync_frame(space, SyncRoute::to_member(std::string(member)), NeedBlobBody{std::string(hash), std::string(member)});
  return {};
}

// Keeps the table at 64 entries. A key already present needs no room, as its entry will be
// overwritten. Otherwise the entry with the earliest asked_at goes; since activity moves that
// time, this is the fetch quiet for longest, and on a tie the first in key order.
void DataSync::make_room_for_fetch(const std::string& key) {
  if (pending_fetches_.size() < kMaxPendingFetches || pending_fetches_.contains(key)) return;
  auto oldest = pending_fetches_.begin();
  for (auto it = pending_fetches_.begin(); it != pending_fetches_.end(); ++it) {
    if (it->second.asked_at < oldest->second.asked_at) oldest = it;
  }
  // Key and member are copied out because both live in the entry about to be erased and end_fetch
  // needs them afterwards.
  const std::string evicted = oldest->first;
  const std::optional<std::string> member = oldest->second.member;
  pending_fetches_.erase(oldest);
  end_fetch(evicted, member, "evicted");
}

// Sends the refusal that ends the asker's fetch as "declined". blob_requests_ is not consulted: it
// limits how often the host is asked, not what the host may answer.
DataSync::Result DataSync::decline_attachment(std::string_view space, std::string_view peer, std::string_view hash) {
  if (!store_.enabled()) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto valid = check_hash(hash); !valid) return valid;
  auto route = answer_route(space, peer);
  if (!route) return std::unexpected(std::move(route.error()));
  if (route->kind == SyncRoute::Kind::Peer && !port_.peer_supports_data_v3(peer)) {
    return std::unexpected(
        ProtocolError::invalid_argument("peer " + std::string(peer) + " did not advertise attachment carriage"));
  }
  send_sync_frame(space, *route, BlobGoneBody{std::string(hash)});
  return {};
}

// Checks the arguments, the route and the bytes themselves before anything is sent, then takes one
// of two ways: the media path for a one-to-one space, or chunk frames addressed to the one member
// in a group.
DataSync::Result DataSync::provide_attachment(std::string_view space, std::string_view peer, std::string_view hash,
                                              ByteView data) {
  if (!store_.enabled()) return std::unexpected(ProtocolError::data_layer_disabled());
  if (auto valid = check_hash(hash); !valid) return valid;
  if (data.empty()) return std::unexpected(ProtocolError::invalid_argument("an attachment must have bytes"));
  auto route = answer_route(space, peer);
  if (!route) return std::unexpected(std::move(route.error()));
  // Hashing here turns wrong bytes into an error for the host. In a group the asker would
  // otherwise collect every chunk and then end its fetch with "hash_mismatch".
  const std::string actual = datastore::attachment_hash(data);
  if (actual != hash) {
    return std::unexpected(ProtocolError::invalid_argument("these bytes hash to " + actual + ", not to " +
                                                           std::string(hash)));
  }
  if (route->kind == SyncRoute::Kind::Peer) {
    if (data.size() > kMaxCarriedSnapshotBytes) {
      return std::unexpected(ProtocolError::invalid_argument(
          "an attachment sent over a 1:1 session is at most " + std::to_string(kMaxCarriedSnapshotBytes) +
          " bytes, and these are " + std::to_string(data.size())));
    }
    const protocol::DataPurpose purpose = protocol::DataPurpose::attachment(std::string(hash));
    // Repeating the call while the same hash is on its way to this peer succeeds without a second
    // transfer.
    if (port_.outbound_transfer_in_progress(peer, purpose)) {
      log::debug(kDataSyncLogTarget, "These bytes are already crossing to this peer; not starting a second copy",
                 {field("peer", peer)});
      return {};
    }
    return port_.carry_document_bytes(peer, data, purpose);
  }
  // The limit of 1048576 bytes is exactly 32 chunks of 32768, the kMaxGroupChunks a receiver
  // accepts. The three constants must change together, or receivers drop the chunks.
  if (data.size() > kMaxGroupAttachmentBytes) {
    return std::unexpected(ProtocolError::invalid_argument(
        "an attachment carried inside a group is at most " + std::to_string(kMaxGroupAttachmentBytes) +
        " bytes, and these are " + std::to_string(data.size()) + ": send it over a 1:1 session instead"));
  }
  // Rounds up. For 70000 bytes, (70000 + 32767) / 32768 gives 3, with pieces of 32768, 32768 and
  // 4464 bytes. Empty data was refused above, so the count is at least 1.
  const auto count = static_cast<std::uint32_t>((data.size() + kFrameBlobBudget - 1) / kFrameBlobBudget);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = static_cast<std::size_t>(i) * kFrameBlobBudget;
    const ByteView piece = data.subspan(start, std::min(kFrameBlobBudget, data.size() - start));
    // Pieces are encoded separately so that the receiver can decode them in whatever order they
    // arrive. A full piece becomes 43692 characters, within kMaxFrameBlobText.
    send_sync_frame(space, *route, ChunkBody{std::string(hash), i, count, platform::codec::base64_standard(piece)});
  }
  return {};
}

// Derives the route from what the space is now, not from the request. A peer that has left the
// group since asking gets no answer, and outside a group the peer must be the one the space is
// named after.
std::expected<SyncRoute, ProtocolError> DataSync::answer_route(std::string_view space, std::string_view peer) {
  if (auto members = port_.group_members_of_space(space)) {
    if (std::ranges::find(*members, peer) == members->end()) {
      return std::unexpected(
          ProtocolError::invalid_argument(std::string(peer) + " is not a member of " + std::string(space)));
    }
    return SyncRoute::to_member(std::string(peer));
  }
  if (peer != space) {
    return std::unexpected(ProtocolError::invalid_argument("space " + std::string(space) +
                                                           " is not the 1:1 space with " + std::string(peer)));
  }
  return SyncRoute::peer();
}

// Refusals are logged and returned as success, so a bad or excessive request does not surface as
// an error. An accepted one is recorded and raised to the host, which answers through
// provide_attachment or decline_attachment.
DataSync::Result DataSync::handle_blob_request(std::string_view space, const SyncRoute& route,
                                               const NeedBlobBody& body) {
  if (!datastore::validate_attachment_hash(body.hash)) {
    log::warn(kDataSyncLogTarget, "Blob request names something that is not a hash", {field("space", space)});
    return {};
  }
  std::string requester;
  // Settles who is asking, which the tables below are keyed by. In a group the request must name
  // this device, since the frame can also reach members it was not put to.
  switch (route.kind) {
    case SyncRoute::Kind::Group:
      log::warn(kDataSyncLogTarget, "A blob request arrived addressed to the whole roster; ignoring",
                {field("space", space)});
      return {};
    case SyncRoute::Kind::Peer:
      if (!port_.peer_supports_data_v3(space)) {
        log::warn(kDataSyncLogTarget, "A blob request came from a peer that never advertised carriage; ignoring",
                  {field("space", space)});
        return {};
      }
      requester = space;
      break;
    case SyncRoute::Kind::Member:
      if (!body.to) {
        log::warn(kDataSyncLogTarget, "A blob request inside a group names no member; ignoring",
                  {field("space", space)});
        return {};
      }
      if (*body.to != port_.local_user_id()) {
        log::debug(kDataSyncLogTarget, "A blob request names another member; not ours to answer",
                   {field("space", space)});
        return {};
      }
      requester = route.member;
      break;
  }
  const platform::time::Instant now = port_.monotonic_now();
  // Lapsed entries go first, so whatever remains is younger than 30 s and the repeat and budget
  // checks can simply look at what is there.
  std::erase_if(blob_requests_,
                [&](const auto& entry) { return whole_secs_between(now, entry.second) >= kBlobRequestWindowSecs; });
  const std::string key = fetch_key(requester, body.hash);
  if (blob_requests_.contains(key)) {
    log::debug(kDataSyncLogTarget, "Blob request repeated inside its window; ignoring", {field("peer", requester)});
    return {};
  }
  // Counts the requester's entries by the part of the key before the separator. The key holds no
  // space, so the budget of 32 per window spans all spaces the requester asks through.
  const auto held = std::ranges::count_if(blob_requests_, [&](const auto& entry) {
    const std::string_view k = entry.first;
    return k.substr(0, k.find(kKeySeparator)) == requester;
  });
  if (static_cast<std::size_t>(held) >= kBlobRequestBudget) {
    log::warn(kDataSyncLogTarget, "Peer is over its blob-request budget; ignoring",
              {field("peer", requester), field("budget", static_cast<std::uint64_t>(kBlobRequestBudget))});
    return {};
  }
  // The budget bounds one requester and this bounds the sum: eight requesters at 32 fill the 256
  // places. Here the new request wins and the oldest entry is dropped, after which a repeat of
  // that one would reach the host again.
  if (blob_requests_.size() >= kMaxBlobRequests) {
    auto oldest = std::ranges::min_element(blob_requests_, {}, [](const auto& entry) { return entry.second; });
    blob_requests_.erase(oldest);
  }
  blob_requests_.emplace(key, now);
  port_.raise_data_event(protocol::ProtocolEvent::DataAttachmentRequested{
      .space_id = std::string(space), .peer_id = requester, .hash = body.hash});
  return {};
}

// Ends a fetch only when the refusal comes from the party it was put to, so another group member
// cannot end it. The entry is erased before the event goes out.
DataSync::Result DataSync::handle_blob_refusal(std::string_view space, std::string_view sender,
                                               std::string_view hash) {
  if (!datastore::validate_attachment_hash(hash)) {
    log::warn(kDataSyncLogTarget, "Blob refusal names something that is not a hash", {field("space", space)});
    return {};
  }
  auto found = pending_fetches_.find(fetch_key(space, hash));
  if (found == pending_fetches_.end() || !fetch_put_to(found->second, space, sender)) {
    log::debug(kDataSyncLogTarget, "A blob refusal answers no question we put to this peer",
               {field("space", space), field("sender", sender)});
    return {};
  }
  pending_fetches_.erase(found);
  port_.raise_data_event(protocol::ProtocolEvent::DataAttachmentUnavailable{
      .space_id = std::string(space), .peer_id = std::string(sender), .hash = std::string(hash), .reason = "declined"});
  return {};
}

// Collects a group fetch's chunks until the declared number is there, then joins and hashes them.
// A chunk that fails a check is dropped and the fetch stays open for a good one.
DataSync::Result DataSync::handle_blob_chunk(std::string_view space, std::string_view sender,
                                             const ChunkBody& body) {
  if (!datastore::validate_attachment_hash(body.hash)) {
    log::warn(kDataSyncLogTarget, "A blob chunk names something that is not a hash", {field("space", space)});
    return {};
  }
  // Together with the size check below and the fixed count, this bounds what one fetch can hold to
  // 32 pieces of 32768 bytes, 1 MiB. An index at or past the count would also break the
  // completeness test.
  if (body.n < 1 || body.n > kMaxGroupChunks || body.i >= body.n) {
    log::warn(kDataSyncLogTarget, "A blob chunk declares a shape this layer does not carry",
              {field("space", space), field("index", body.i), field("total", body.n)});
    return {};
  }
  const std::string key = fetch_key(space, body.hash);
  auto found = pending_fetches_.find(key);
  if (found == pending_fetches_.end()) {
    log::debug(kDataSyncLogTarget, "Discarding a blob chunk nothing asked for", {field("space", space)});
    return {};
  }
  PendingFetch& fetch = found->second;
  if (!fetch_put_to(fetch, space, sender)) {
    log::warn(kDataSyncLogTarget, "Discarding a blob chunk from a member this fetch was not put to",
              {field("space", space), field("sender", sender)});
    return {};
  }
  auto bytes = platform::codec::base64_decode(body.blob);
  if (!bytes) {
    log::warn(kDataSyncLogTarget, "Undecodable blob chunk", {field("space", space), field("error", bytes.error().message)});
    return {};
  }
  if (bytes->size() > kFrameBlobBudget) {
    log::warn(kDataSyncLogTarget, "A blob chunk is over the frame budget",
              {field("space", space), field("bytes", static_cast<std::uint64_t>(bytes->size()))});
    return {};
  }
  // Progress restarts both the 900 s lifetime and the 30 s repeat window, so a slow transfer is
  // not timed out or asked for again while pieces keep coming.
  fetch.asked_at = port_.monotonic_now();
  // The first accepted chunk fixes the count. Were later ones allowed to change it, the fetch
  // could look complete with pieces missing.
  if (!fetch.declared) {
    fetch.declared = body.n;
  } else if (*fetch.declared != body.n) {
    log::warn(kDataSyncLogTarget, "A blob chunk contradicts the count its siblings declared",
              {field("space", space), field("declared", *fetch.declared), field("arriving", body.n)});
    return {};
  }
  // A repeated index overwrites its piece and does not raise the size. With a count of 3, indexes
  // 2, 0, 0 leave two entries and the fetch waits; once 1 arrives the size is 3, which means 0 to
  // 2 are all present.
  fetch.chunks.insert_or_assign(body.i, std::move(*bytes));
  if (fetch.chunks.size() < *fetch.declared) return {};

  // Saved now because `fetch` refers into the table and is gone after the erase.
  const std::optional<std::string> member = fetch.member;
  Bytes assembled;
  // The map iterates by index, so the pieces join in order however they arrived.
  for (const auto& [index, piece] : fetch.chunks) assembled.insert(assembled.end(), piece.begin(), piece.end());
  // Erased before the hash is compared, so a mismatch also ends the fetch, and the host must fetch
  // again to retry.
  pending_fetches_.erase(found);
  if (datastore::attachment_hash(assembled) == body.hash) {
    port_.raise_data_event(protocol::ProtocolEvent::DataAttachmentReceived{
        .space_id = std::string(space), .peer_id = std::string(sender), .hash = body.hash,
        .data = platform::codec::base64_standard(assembled)});
    return {};
  }
  log::warn(kDataSyncLogTarget, "Assembled blob does not hash to what was asked for",
            {field("space", space), field("sender", sender)});
  end_fetch(key, member, "hash_mismatch");
  return {};
}

// Works from the key and member alone, since the entry is already gone; the key must therefore not
// point into the erased entry. A one-to-one fetch has no member and reports the space as the peer.
// A key without a separator raises nothing.
void DataSync::end_fetch(std::string_view key, const std::optional<std::string>& member, std::string_view reason) {
  const std::size_t separator = key.find(kKeySeparator);
  if (separator == std::string_view::npos) return;
  const std::string space(key.substr(0, separator));
  log::debug(kDataSyncLogTarget, "A blob fetch ended with no bytes", {field("space", space), field("reason", reason)});
  port_.raise_data_event(protocol::ProtocolEvent::DataAttachmentUnavailable{
      .space_id = space, .peer_id = member.value_or(space), .hash = std::string(key.substr(separator + 1)),
      .reason = std::string(reason)});
}

void DataSync::expire_fetches() {
  const platform::time::Instant now = port_.monotonic_now();
  end_fetches_where(
      [&](const std::string&, const PendingFetch& fetch) {
        // Whole seconds since the last activity: at 899 the fetch stays, at 900 it ends.
        return whole_secs_between(now, fetch.asked_at) >= kFetchLifetimeSecs;
      },
      "timeout");
}

void DataSync::end_fetches_where(const std::function<bool(const std::string&, const PendingFetch&)>& ends,
                                 std::string_view reason) {
  // Collected first and ended in a second pass, because erasing during the loop would invalidate
  // its iterator. Keys and members are copied as they must outlive their entries.
  std::vector<std::pair<std::string, std::optional<std::string>>> ended;
  for (const auto& [key, fetch] : pending_fetches_) {
    if (ends(key, fetch)) ended.emplace_back(key, fetch.member);
  }
  for (const auto& [key, member] : ended) {
    pending_fetches_.erase(key);
    end_fetch(key, member, reason);
  }
}

// Raises no event, unlike end_fetch, so a caller that gets true has to report the outcome itself.
// Looking up by peer works because a one-to-one space has the peer's id as its name.
bool DataSync::take_fetch(std::string_view peer, std::string_view hash) {
  auto found = pending_fetches_.find(fetch_key(peer, hash));
  if (found == pending_fetches_.end()) return false;
  pending_fetches_.erase(found);
  return true;
}

bool DataSync::fetch_pending(std::string_view peer, std::string_view hash) const {
  return pending_fetches_.contains(fetch_key(peer, hash));
}

// Does for the media path what an accepted chunk does in a group: puts off the timeout, extends
// the repeat window and makes the fetch a later choice for eviction. Without a matching fetch it
// does nothing.
void DataSync::note_fetch_activity(std::string_view peer, std::string_view hash) {
  if (auto found = pending_fetches_.find(fetch_key(peer, hash)); found != pending_fetches_.end()) {
    found->second.asked_at = port_.monotonic_now();
  }
}

}  // namespace velkor::data_sync
