// The outbound side of replication: a stored commit goes inline or as an
// offer, a burst of local commits ends in one settle offer, a peer that is
// behind is caught up with a delta or a snapshot (inline, or over the
// media path), and a peer's snapshot request is served.
#include "data_sync/data_sync.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using log::field;

// Sends one change on the route for its origin, or returns with nothing noted when there is no
// route. A change without an origin is a local commit and also arms the settle offer.
void DataSync::push_change(std::string_view space, std::string_view doc, ByteView delta,
                           std::optional<std::string_view> origin) {
  const std::optional<SyncRoute> route = replication_route(space, origin);
  if (!route) return;
  if (!origin) {
    // Each local commit moves the deadline out again and adds its document to the set, so a run of
    // edits across several documents ends in one offer. This happens before the size test, so a
    // change too large to go inline is covered by that offer too.
    SettleEntry& entry = settle_[std::string(space)];
    entry.deadline = platform::time::Instant{port_.monotonic_now().nanos + kSettleDelaySecs * kNanosPerSec};
    entry.docs.emplace(doc);
  }
  // The budget counts raw bytes; the text in the frame is about a third longer, as base64 turns 3
  // bytes into 4 characters.
  if (delta.size() <= kFrameBlobBudget) {
    send_sync_frame(space, *route, DeltaBody{std::string(doc), platform::codec::base64_standard(delta)});
    return;
  }
  log::debug(kDataSyncLogTarget, "Change too large to push inline; offering versions instead",
             {field("space", space), field("doc", doc), field("bytes", static_cast<std::uint64_t>(delta.size()))});
  push_or_offer(space, origin, "oversized_delta");
}

// The due spaces are gathered first because the second loop erases from settle_, which must not
// happen while that map is being walked.
void DataSync::settle_quiet_spaces(platform::time::Instant now) {
  std::vector<std::string> due;
  for (const auto& [space, entry] : settle_) {
    if (entry.deadline <= now) due.push_back(space);
  }
  for (const std::string& space : due) {
    auto found = settle_.find(space);
    const std::set<std::string> docs = std::move(found->second.docs);
    // The entry is erased before anything is sent. If there is no route or a version cannot be
    // read, this pass does not try again; the next local commit in the space makes a new entry.
    settle_.erase(found);
    const std::optional<SyncRoute> route = replication_route(space, std::nullopt);
    if (!route) continue;
    const datastore::SpaceRecord* record = cached_space_record(space);
    const std::set<std::string> listed = record != nullptr ? record->docs : std::set<std::string>{};
    TextMap versions;
    for (const std::string& doc : docs) {
      // A document that has left the space's record since its commit is not offered, and a space
      // without a record offers nothing.
      if (!listed.contains(doc)) continue;
      auto version = encoded_doc_version(space, doc);
      if (!version) {
        log::warn(kDataSyncLogTarget, "Could not read a version to settle",
                  {field("space", space), field("doc", doc), field("error", version.error().display())});
        continue;
      }
      versions.emplace(doc, std::move(*version));
    }
    if (versions.empty()) continue;
    log::debug(kDataSyncLogTarget, "Local commits went quiet; offering their versions",
               {field("space", space), field("cause", "settle"),
                field("docs", static_cast<std::uint64_t>(versions.size()))});
    // The offer lists just the edited documents, so it goes out as partial. A receiver takes a
    // name missing from a full offer as a document the sender lacks, and would send a snapshot for
    // each.
    send_version_offers(space, *route, OfferContent{.want = std::nullopt, .docs = std::move(versions), .gone = {}},
                        false, true);
  }
}

// Sends the smallest thing that brings the peer level: nothing, a delta or a snapshot. `their` is
// the peer's decoded version, and no value means it does not have the document at all.
void DataSync::send_catch_up(std::string_view space, const SyncRoute& route, std::string_view doc,
                             std::optional<Bytes> their) {
  if (!their) {
    send_snapshot(space, route, doc);
    return;
  }
  auto entry = store_.enter_document(space, doc);
  if (!entry) {
    log::warn(kDataSyncLogTarget, "Could not compute catch-up",
              {field("space", space), field("doc", doc), field("error", entry.error().display())});
    return;
  }
  auto catch_up = (*entry)->handle.catch_up_export(*their);
  if (!catch_up) {
    log::warn(kDataSyncLogTarget, "Could not compute catch-up",
              {field("space", space), field("doc", doc), field("error", catch_up.error().display())});
    return;
  }
  switch (catch_up->kind) {
    case datastore::CatchUp::Kind::UpToDate:
      return;
    case datastore::CatchUp::Kind::Changes:
      if (catch_up->changes.size() <= kFrameBlobBudget) {
        send_sync_frame(space, route, DeltaBody{std::string(doc), platform::codec::base64_standard(catch_up->changes)});
        return;
      }
      // Changes over the frame budget fall through to the snapshot, because a delta can travel in
      // a frame only while a snapshot also has the media path.
      break;
    case datastore::CatchUp::Kind::NeedsSnapshot:
      break;
  }
  send_snapshot(space, route, doc);
}

void DataSync::send_snapshot(std::string_view space, const SyncRoute& route, std::string_view doc) {
  auto entry = store_.enter_document(space, doc);
  // Folds a failure to open the document and a failure to export it into one error, so both end in
  // the same log line.
  const auto export_snapshot = [&]() -> std::expected<Bytes, protocol::ProtocolError> {
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto exported = (*entry)->handle.export_full_snapshot();
    if (!exported) return std::unexpected(exported.error().into_protocol_error());
    return std::move(*exported);
  };
  auto snapshot = export_snapshot();
  if (!snapshot) {
    log::warn(kDataSyncLogTarget, "Could not export document for catch-up",
              {field("space", space), field("doc", doc), field("error", snapshot.error().display())});
    return;
  }
  const std::uint64_t bytes = snapshot->size();
  if (bytes <= kFrameBlobBudget) {
    send_sync_frame(space, route, SnapshotBody{std::string(doc), platform::codec::base64_standard(*snapshot)});
    return;
  }
  // The order of these tests counts: the last one passes the space name as a peer id, which holds
  // only once the route is known to be a Peer route.
  std::string_view reason;
  if (route.kind != SyncRoute::Kind::Peer) {
    reason = "group_space_has_no_media_path";
  } else if (bytes > kMaxCarriedSnapshotBytes) {
    reason = "over_record_ceiling";
  } else if (!port_.peer_supports_data_v3(space)) {
    reason = "peer_cannot_carry_snapshots";
  }
  if (!reason.empty()) {
    log::warn(kDataSyncLogTarget, "Document cannot be replicated",
              {field("space", space), field("doc", doc), field("bytes", bytes), field("reason", reason)});
    // Nothing here remembers that the event was raised, so each further attempt for the same
    // document raises it again.
    port_.raise_data_event(protocol::ProtocolEvent::DataDocUnsyncable{
        .space_id = std::string(space), .doc_id = std::string(doc), .bytes = bytes, .reason = std::string(reason)});
    return;
  }
  const protocol::DataPurpose purpose = protocol::DataPurpose::snapshot(std::string(doc));
  // The purpose names the document and not its version, so a copy under way holds back a second
  // one even if the document has changed since it started.
  if (port_.outbound_transfer_in_progress(space, purpose)) {
    log::debug(kDataSyncLogTarget, "This document is already crossing to the peer; not starting a second copy",
               {field("space", space), field("doc", doc)});
    return;
  }
  log::debug(kDataSyncLogTarget, "Carrying a snapshot over the media path",
             {field("space", space), field("doc", doc), field("bytes", bytes)});
  // A failed carriage is not retried here and raises no event. A later offer that shows the peer
  // still behind leads back to this function through send_catch_up.
  if (auto carried = port_.carry_document_bytes(space, *snapshot, purpose); !carried) {
    log::debug(kDataSyncLogTarget, "Snapshot carriage deferred",
               {field("space", space), field("doc", doc), field("error", carried.error().display())});
  }
}

DataSync::Result DataSync::serve_snapshot_request(std::string_view space, const SyncRoute& route,
                                                  std::string_view doc) {
  if (!datastore::validate_data_name(doc)) {
    log::warn(kDataSyncLogTarget, "Snapshot request names an invalid document",
              {field("space", space), field("doc", doc)});
    return {};
  }
  const datastore::SpaceRecord* record = cached_space_record(space);
  // The name comes from the peer, so the document is exported only if the space's record lists it.
  // Otherwise the request gets no answer and still counts as handled.
  if (record != nullptr && record->docs.contains(std::string(doc))) {
    log::debug(kDataSyncLogTarget, "Serving a snapshot the peer asked for", {field("space", space), field("doc", doc)});
    send_snapshot(space, route, doc);
    return {};
  }
  log::debug(kDataSyncLogTarget, "Snapshot request for a document we do not hold",
             {field("space", space), field("doc", doc)});
  return {};
}

}  // namespace velkor::data_sync
