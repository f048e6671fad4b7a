// DataSync: replication of the data layer's documents between devices. It
// sends and receives sync frames, decides with whom a space replicates and
// which documents this device wants, and offers document versions, spaced
// per peer. Its tables live in memory only and are read and changed under
// the engine's protocol lock; no lock of its own.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data_sync/data_sync_port.h"
#include "data_sync/interest.h"
#include "data_sync/sync_frame.h"
#include "data_sync/sync_record.h"
#include "data_sync/sync_route.h"
#include "platform/base/bytes.h"
#include "platform/time/clock.h"
#include "protocol/protocol_error.h"
#include "protocol/storage/record_store.h"

namespace velkor::datastore {
class DataStore;
struct CachedDocument;
struct SpaceRecord;
}  // namespace velkor::datastore

namespace velkor::data_sync {

inline constexpr std::string_view kDataSyncLogTarget = "velkor::protocol::data_sync";
// Offers under one key are at least this far apart.
inline constexpr std::uint64_t kVersionOfferSpacingSecs = 30;
// Versions plus floors in one offer frame.
inline constexpr std::size_t kMaxOfferEntries = 128;
// Joins a member id and a group id in an offer key.
inline constexpr char kKeySeparator = '\x01';
// Content inline in one frame, decoded.
inline constexpr std::size_t kFrameBlobBudget = 32768;
// The base64 text of a frame blob.
inline constexpr std::size_t kMaxFrameBlobText = 43694;
// A snapshot carried over the media path: what one record may hold.
inline constexpr std::size_t kMaxCarriedSnapshotBytes = protocol::kProtocolStateValueLimit;
// Documents per space.
inline constexpr std::size_t kSpaceDocumentCeiling = 1024;
// Interest patterns read from an offer.
inline constexpr std::size_t kMaxOfferedPatterns = 32;
// Quarantined fingerprints kept per space.
inline constexpr std::size_t kMaxQuarantined = 32;
inline constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
// Quiet time after a space's last local commit before its settle offer.
inline constexpr std::uint64_t kSettleDelaySecs = 3;
// Attachment fetches this device made, and requests it answers.
inline constexpr std::uint64_t kFetchRepeatWindowSecs = 30;
inline constexpr std::uint64_t kFetchLifetimeSecs = 900;
inline constexpr std::size_t kMaxPendingFetches = 64;
inline constexpr std::uint64_t kBlobRequestWindowSecs = 30;
inline constexpr std::size_t kBlobRequestBudget = 32;
inline constexpr std::size_t kMaxBlobRequests = 256;
inline constexpr std::uint32_t kMaxGroupChunks = 32;
inline constexpr std::size_t kMaxGroupAttachmentBytes = 1048576;

// What a version offer carries before it is cut into frames.
struct OfferContent {
  std::optional<std::vector<std::string>> want;
  TextMap docs;
  TextMap gone;
};

// The local commits of a space waiting for it to go quiet.
struct SettleEntry {
  platform::time::Instant deadline;
  std::set<std::string> docs;
};

// The first 16 bytes of the blob's SHA-256, in lower-case hexadecimal.
std::string blob_fingerprint(ByteView blob);

// One attachment fetch this device made: put to the peer of a one-to-one
// space or to one group member; group chunks collect until all arrived.
struct PendingFetch {
  std::optional<std::string> member;
  platform::time::Instant asked_at;
  std::optional<std::uint32_t> declared;  // set by the first accepted chunk
  std::map<std::uint32_t, Bytes> chunks;
};

// first, U+0001, hash.
std::string fetch_key(std::string_view first, std::string_view hash);

class DataSync {
 public:
  using Result = std::expected<void, protocol::ProtocolError>;

  DataSync(DataSyncPort& port, datastore::DataStore& store) : port_(port), store_(store) {}

  // ---- Frames ----

  // Best effort: every failure is logged, none returned.
  void send_sync_frame(std::string_view space, const SyncRoute& route, const SyncBody& body);
  // A frame's text after the prefix, from `sender` on `route` for `space`.
  void handle_sync_frame(std::string_view space, const SyncRoute& route, std::string_view sender,
                         std::string_view body_text);
  // Forgets a peer that went away: its data levels, its fetches (ended
  // "peer_gone"), requests and offer times. Frames queued for it stay in
  // the outbox.
  void drop_peer(std::string_view peer);

  // ---- Scope and interest ----

  // Peer or Group; none when the space does not replicate now or the change
  // came from `origin` (the space's own peer, or any member of its group).
  std::optional<SyncRoute> replication_route(std::string_view space, std::optional<std::string_view> origin);
  // Logs and probes the members of unknown capability, if any.
  void hold_group_gate(std::string_view space, const std::vector<std::string>& members);
  Result set_interest(std::string_view space, std::vector<std::string> patterns);
  bool doc_in_interest(std::string_view space, std::string_view doc) const;
  // The "want" of an offer on the route.
  std::optional<std::vector<std::string>> declared_interest_for(std::string_view space, const SyncRoute& route);

  // ---- Version offers ----

  // True, and the key's time set to now, when nothing was offered under
  // the key for 30 s.
  bool version_offer_due(const std::string& key);
  // Always offers, and restarts the peer's spacing.
  void offer_versions_to_peer(std::string_view peer, std::string_view cause);
  // A frame to the peer found no session to seal with: the next contact's
  // offer, normally the session's confirmation, goes out unspaced.
  void release_offer_spacing(std::string_view peer);
  void offer_versions_on_contact(std::string_view group_id, std::string_view member, std::string_view cause);
  void offer_space_versions(std::string_view space, const SyncRoute& route, std::string_view cause);
  // Cuts the content into frames of at most 128 entries and sends them.
  void send_version_offers(std::string_view space, const SyncRoute& route, const OfferContent& content, bool reply,
                           bool partial);
  std::expected<TextMap, protocol::ProtocolError> version_offer_entries(std::string_view space);
  std::expected<std::string, protocol::ProtocolError> encoded_doc_version(std::string_view space,
                                                                          std::string_view doc);
  TextMap removal_floors_for_offer(std::string_view space, const SyncRoute& route);
  // Announces a change of the space by a version offer.
  void push_or_offer(std::string_view space, std::optional<std::string_view> origin, std::string_view cause);

  // ---- Remote changes ----

  // A frame's blob text: checked against the frame limits, decoded, applied.
  Result accept_frame_blob(std::string_view space, const SyncRoute& route, std::string_view doc,
                           std::string_view blob, bool snapshot);
  // Interest, ceiling, quarantine and removal floor, then the import
  // bracketed by the in-flight marker, and the reply its outcome calls for.
  void apply_remote_blob(std::string_view space, const SyncRoute& route, std::string_view doc, Bytes blob,
                         bool snapshot);
  // Whether the document may exist in the space under the ceiling.
  bool may_admit_document(std::string_view space, std::string_view doc);
  // Asks the peer for what a parked change lacks.
  void ask_for_gap(std::string_view space, const SyncRoute& route, std::string_view doc);

  // ---- Local changes ----

  // A stored commit: inline as a delta when small, else as an offer; a
  // local one arms the space's settle entry.
  void push_change(std::string_view space, std::string_view doc, ByteView delta,
                   std::optional<std::string_view> origin);
  // The tick's step: one partial offer per space quiet since its deadline.
  void settle_quiet_spaces(platform::time::Instant now);
  // What a peer at `their` version lacks: a delta, a snapshot or nothing.
  void send_catch_up(std::string_view space, const SyncRoute& route, std::string_view doc,
                     std::optional<Bytes> their);
  // Inline, over the media path, or refused with DataDocUnsyncable.
  void send_snapshot(std::string_view space, const SyncRoute& route, std::string_view doc);

  // ---- Attachments ----

  Result fetch_attachment(std::string_view space, std::string_view hash);
  Result fetch_attachment_from(std::string_view space, std::string_view member, std::string_view hash);
  Result decline_attachment(std::string_view space, std::string_view peer, std::string_view hash);
  Result provide_attachment(std::string_view space, std::string_view peer, std::string_view hash, ByteView data);
  // Ends a fetch already taken out of the table: DataAttachmentUnavailable.
  void end_fetch(std::string_view key, const std::optional<std::string>& member, std::string_view reason);
  // Fetches unanswered for 900 s end with "timeout".
  void expire_fetches();
  // Takes every fetch `ends` picks out of the table, then ends each with
  // the reason.
  void end_fetches_where(const std::function<bool(const std::string& key, const PendingFetch& fetch)>& ends,
                         std::string_view reason);
  // The media path's view of one-to-one fetches, by (peer, hash).
  bool fetch_pending(std::string_view peer, std::string_view hash) const;
  void note_fetch_activity(std::string_view peer, std::string_view hash);
  // Removes the fetch; whether there was one.
  bool take_fetch(std::string_view peer, std::string_view hash);
  const std::map<std::string, PendingFetch, std::less<>>& pending_fetches() const { return pending_fetches_; }
  const std::map<std::string, platform::time::Instant, std::less<>>& blob_requests() const { return blob_requests_; }

  // ---- Bookkeeping ----

  void write_sync_record(std::string_view space, const SyncRecord& record);
  // None for an invalid name, without the data layer or storage.
  const datastore::SpaceRecord* cached_space_record(std::string_view space);

  // wipe_all: every table emptied, without events.
  void forget_all();
  // The capability reset of every peer: fetches end "peer_gone", the
  // per-peer tables are emptied.
  void forget_peer_tables();

  const SpaceInterest& space_interest() const { return space_interest_; }
  const std::map<std::string, SettleEntry, std::less<>>& settle_entries() const { return settle_; }
  const std::map<std::string, platform::time::Instant, std::less<>>& last_version_offer() const {
    return last_version_offer_;
  }

 private:
  // The handlers of the frame kinds.
  Result handle_version_offer(std::string_view space, const SyncRoute& route, VersionsBody body);
  Result serve_snapshot_request(std::string_view space, const SyncRoute& route, std::string_view doc);
  Result handle_blob_request(std::string_view space, const SyncRoute& route, const NeedBlobBody& body);
  Result handle_blob_refusal(std::string_view space, std::string_view sender, std::string_view hash);
  Result handle_blob_chunk(std::string_view space, std::string_view sender, const ChunkBody& body);

  // Offer handling: the peer's removals, then the documents it has that
  // this device wants; the local versions after both.
  void apply_offered_removals(std::string_view space, const TextMap& gone);
  void create_offered_documents(std::string_view space, const TextMap& docs, TextMap& local, TextMap& created);
  // Whether the document, held here, holds changes its removal floor does
  // not cover together with content it does: it lived on through a change
  // that outlived its removal, and what the floor covers belongs to it.
  bool lives_on_past_removal(std::string_view space, std::string_view doc, ByteView floor);
  SyncRecord read_sync_record(std::string_view space);
  // Attachments: who an answer goes to, whether a fetch was put to a sender,
  // and room for one more fetch (the oldest evicted).
  std::expected<SyncRoute, protocol::ProtocolError> answer_route(std::string_view space, std::string_view peer);
  bool fetch_put_to(const PendingFetch& fetch, std::string_view space, std::string_view sender) const;
  void make_room_for_fetch(const std::string& key);

  DataSyncPort& port_;
  datastore::DataStore& store_;
  SpaceInterest space_interest_;
  // Offer key (peer, or member U+0001 group) → when last offered.
  std::map<std::string, platform::time::Instant, std::less<>> last_version_offer_;
  std::map<std::string, SettleEntry, std::less<>> settle_;
  std::map<std::string, PendingFetch, std::less<>> pending_fetches_;
  // Requester U+0001 hash → when the request was accepted.
  std::map<std::string, platform::time::Instant, std::less<>> blob_requests_;
};

}  // namespace velkor::data_sync
