// Sending a frame on its route, receiving one (the checks in order, then
// the handler of its kind), and forgetting a peer that went away: its data
// levels, its fetches (ended "peer_gone"), its requests and offer times.
#include <type_traits>

#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using log::field;

// Picks the port call from the route kind. On a Peer route the space name itself goes to the port
// as the peer, so in a one-to-one space the two ids are the same text. No result comes back: a
// group send that fails ends in a debug line here, and callers go on as if the frame had left.
void DataSync::send_sync_frame(std::string_view space, const SyncRoute& route, const SyncBody& body) {
  std::string frame = encode_sync_frame(body);
  switch (route.kind) {
    case SyncRoute::Kind::Group:
      if (auto sent = port_.send_directed_replication_frame(space, std::nullopt, frame); !sent) {
        log::debug(kDataSyncLogTarget, "Group replication frame not sent",
                   {field("space", space), field("error", sent.error().display())});
      }
      return;
    case SyncRoute::Kind::Member:
      if (auto sent = port_.send_directed_replication_frame(space, route.member, frame); !sent) {
        log::debug(kDataSyncLogTarget, "Directed replication frame not sent",
                   {field("space", space), field("error", sent.error().display())});
      }
      return;
    case SyncRoute::Kind::Peer:
      port_.send_peer_sync_frame(space, std::move(frame));
      return;
  }
}

// Nothing is parsed while the data layer is off, and no refusal on the way to the handlers is
// answered to the sender.
void DataSync::handle_sync_frame(std::string_view space, const SyncRoute& route, std::string_view sender,
                                 std::string_view body_text) {
  if (!store_.enabled()) {
    log::debug(kDataSyncLogTarget, "Sync frame dropped: the data layer is off", {field("peer", sender)});
    return;
  }
  auto body = read_sync_frame(body_text);
  if (!body) {
    switch (body.error().kind) {
      case FrameReadError::Kind::Malformed:
        log::warn(kDataSyncLogTarget, "Malformed sync frame", {field("peer", sender), field("error", body.error().error)});
        break;
      // A version this device does not read is logged at debug level, unlike the two damaged
      // forms; the frame may lack a version number, which is logged as "none".
      case FrameReadError::Kind::UnsupportedVersion:
        log::debug(kDataSyncLogTarget, "Sync frame from an unsupported version",
                   {field("peer", sender),
                    field("version", body.error().version ? std::to_string(*body.error().version) : "none")});
        break;
      case FrameReadError::Kind::UnreadableBody:
        log::warn(kDataSyncLogTarget, "Unreadable sync frame body",
                  {field("peer", sender), field("error", body.error().error)});
        break;
    }
    return;
  }
  // Tested before the dispatch because handle_blob_chunk is given the sender but not the route, so
  // it could not tell a one-to-one chunk from a group one.
  if (std::holds_alternative<ChunkBody>(*body) && route.kind == SyncRoute::Kind::Peer) {
    log::warn(kDataSyncLogTarget, "A blob chunk arrived on a 1:1 session, where bytes ride the media path",
              {field("peer", sender)});
    return;
  }
  // The body is visited as a mutable value so that a version offer can be moved into its handler,
  // which takes it by value and changes it.
  Result handled = std::visit(
      [&](auto& kind) -> Result {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, VersionsBody>) {
          return handle_version_offer(space, route, std::move(kind));
        } else if constexpr (std::is_same_v<Kind, DeltaBody>) {
          // The last argument tells a delta from a snapshot. It decides what happens when the blob
          // does not fit: a delta may lead to a request for a snapshot, a snapshot may not.
          return accept_frame_blob(space, route, kind.doc, kind.blob, false);
        } else if constexpr (std::is_same_v<Kind, SnapshotBody>) {
          return accept_frame_blob(space, route, kind.doc, kind.blob, true);
        } else if constexpr (std::is_same_v<Kind, NeedSnapshotBody>) {
          return serve_snapshot_request(space, route, kind.doc);
        } else if constexpr (std::is_same_v<Kind, NeedBlobBody>) {
          return handle_blob_request(space, route, kind);
        } else if constexpr (std::is_same_v<Kind, BlobGoneBody>) {
          return handle_blob_refusal(space, sender, kind.hash);
        } else {
          return handle_blob_chunk(space, sender, kind);
        }
      },
      *body);
  if (!handled) {
    log::warn(kDataSyncLogTarget, "Sync frame could not be handled",
              {field("peer", sender), field("error", handled.error().display())});
  }
}

void DataSync::drop_peer(std::string_view peer) {
  port_.forget_data_capability(peer);
  const std::string prefix = fetch_key(peer, "");
  // A fetch belongs to the peer if its key starts with the peer's prefix or if it names the peer
  // as member; the second test reaches fetches filed under another key.
  end_fetches_where(
      [&](const std::string& key, const PendingFetch& fetch) { return key.starts_with(prefix) || fetch.member == peer; },
      "peer_gone");
  std::erase_if(blob_requests_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  // The text before the first separator is compared whole, so dropping "ann" leaves the entries of
  // "anna" in place.
  std::erase_if(last_version_offer_, [&](const auto& entry) {
    const std::string_view key = entry.first;
    return key.substr(0, key.find(kKeySeparator)) == peer;
  });
}

}  // namespace velkor::data_sync
