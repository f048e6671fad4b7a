// Blobs from peers: a frame's blob is checked against the frame limits and
// decoded; every blob is judged against interest, the document ceiling,
// the quarantine and removal floors, then imported between the set and
// the clearing of the space's persisted in-flight marker, so that a blob
// that kills the process is refused from the next run on.
#include <algorithm>

#include "data_sync/data_sync.h"
#include "datastore/attachment_hash.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "datastore/version_encoding.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"

namespace velkor::data_sync {

namespace log = platform::log;
using datastore::ImportOutcome;
using log::field;

// Depends on the bytes alone and not on the document's name, so a quarantined blob is refused
// under any name in its space.
std::string blob_fingerprint(ByteView blob) { return datastore::attachment_hash(blob).substr(0, 32); }

namespace {

// Whether the document now holds everything the blob carries: a snapshot
// that did so was taken, and what still waits rests on history only an ask
// for the gap can bring.
bool holds_all_of(datastore::DataStore& store, std::string_view space, std::string_view doc, ByteView blob) {
  // Every failure here gives false, so a snapshot that cannot be judged counts as not taken.
  auto entry = store.enter_document(space, doc);
  if (!entry) return false;
  auto end = datastore::blob_end_version(blob);
  if (!end) return false;
  auto covered = datastore::encoded_versions_compare((*entry)->handle.encoded_current_version(), *end);
  return covered && *covered;
}

}  // namespace

// The tests run from cheap to costly, and each refusal returns success because it has already been
// logged; an error would make handle_sync_frame log it again. apply_remote_blob repeats the name
// and ceiling tests, so it does not rely on this function having run.
DataSync::Result DataSync::accept_frame_blob(std::string_view space, const SyncRoute& route, std::string_view doc,
                                             std::string_view blob, bool snapshot) {
  if (!datastore::validate_data_name(doc)) {
    log::warn(kDataSyncLogTarget, "Sync frame names an invalid document", {field("space", space), field("doc", doc)});
    return {};
  }
  if (!may_admit_document(space, doc)) {
    log::warn(kDataSyncLogTarget, "Space is at its document ceiling; refusing a new one",
              {field("space", space), field("doc", doc),
               field("cap", static_cast<std::uint64_t>(kSpaceDocumentCeiling))});
    return {};
  }
  // The text is measured before it is decoded into a buffer; the frame budget counts raw bytes and
  // so can be tested only afterwards.
  if (blob.size() > kMaxFrameBlobText) {
    log::warn(kDataSyncLogTarget, "Sync frame carries an oversized blob", {field("space", space), field("doc", doc)});
    return {};
  }
  auto bytes = platform::codec::base64_decode(blob);
  if (!bytes) {
    log::warn(kDataSyncLogTarget, "Undecodable blob in a sync frame",
              {field("space", space), field("doc", doc), field("error", bytes.error().message)});
    return {};
  }
  if (bytes->size() > kFrameBlobBudget) {
    log::warn(kDataSyncLogTarget, "Sync blob over the frame budget",
              {field("space", space), field("doc", doc), field("bytes", static_cast<std::uint64_t>(bytes->size()))});
    return {};
  }
  apply_remote_blob(space, route, doc, std::move(*bytes), snapshot);
  return {};
}

// Names already listed or removed pass whatever the count, so a full space still takes changes to
// what it has. A space without a record admits any name. For a new name, documents and removed
// names count together: if the ceiling were 100, 90 documents and 10 other removed names would
// refuse it, and 9 removed names would let it in.
bool DataSync::may_admit_document(std::string_view space, std::string_view doc) {
  const datastore::SpaceRecord* record = cached_space_record(space);
  if (record == nullptr || record->docs.contains(std::string(doc))) return true;
  const auto& removals = store_.removal_records();
  if (removals.contains(datastore::DocKey(std::string(space), std::string(doc)))) return true;
  std::size_t count = record->docs.size();
  // Keys are ordered by space and then document, so a key with an empty name finds the first
  // record of this space, and the walk ends where the next space begins.
  for (auto it = removals.lower_bound(datastore::DocKey(std::string(space), std::string()));
       it != removals.end() && it->first.first == space; ++it) {
    // A name both listed and removed is counted once.
    if (!record->docs.contains(it->first.second)) ++count;
  }
  return count < kSpaceDocumentCeiling;
}

// Judges a blob and imports it. The tests that leave its content unread come first; from there on,
// each step that parses the blob runs with the marker set.
void DataSync::apply_remote_blob(std::string_view space, const SyncRoute& route, std::string_view doc, Bytes blob,
                                 bool snapshot) {
  if (!datastore::validate_data_name(doc)) {
    log::warn(kDataSyncLogTarget, "A remote blob names an invalid document", {field("space", space), field("doc", doc)});
    return;
  }
  if (!doc_in_interest(space, doc)) {
    log::debug(kDataSyncLogTarget, "Refusing a blob for a document outside this space's interest",
               {field("space", space), field("doc", doc)});
    return;
  }
  if (!may_admit_document(space, doc)) {
    log::warn(kDataSyncLogTarget, "Space is at its document ceiling; refusing a new one",
              {field("space", space), field("doc", doc),
               field("cap", static_cast<std::uint64_t>(kSpaceDocumentCeiling))});
    return;
  }
  const std::string fingerprint = blob_fingerprint(blob);

  SyncRecord record = read_sync_record(space);
  // A marker found here was set by an earlier call that did not get to clear it. Its fingerprint
  // is quarantined and written out before the check below, so if the same blob has come again it
  // is refused at once.
  if (record.in_flight) {
    log::warn(kDataSyncLogTarget, "A previous run did not survive applying a remote change; quarantining it",
              {field("space", space)});
    std::string marked = std::move(*record.in_flight);
    record.in_flight.reset();
    if (std::ranges::find(record.quarantined, marked) == record.quarantined.end()) {
      record.quarantined.push_back(std::move(marked));
      if (record.quarantined.size() > kMaxQuarantined) {
        // Drops from the front, where the oldest entries are; a blob whose fingerprint falls out
        // may be tried again.
        record.quarantined.erase(record.quarantined.begin(),
                                 record.quarantined.end() - static_cast<std::ptrdiff_t>(kMaxQuarantined));
      }
    }
    write_sync_record(space, record);
  }
  if (std::ranges::find(record.quarantined, fingerprint) != record.quarantined.end()) {
    log::warn(kDataSyncLogTarget, "Refusing a quarantined blob", {field("space", space), field("doc", doc)});
    return;
  }
  // Writes the whole record, the quarantine list included. A set must reach storage before the
  // risky call, and a clear must follow whatever the result, or the next call takes the blob for
  // one that killed the process.
  auto mark = [&](std::optional<std::string> in_flight) {
    record.in_flight = std::move(in_flight);
    write_sync_record(space, record);
  };

  // A floor that cannot be read may cover the blob: it waits for the next
  // frame or offer rather than bringing a removed document back.
  const auto floor_read = store_.doc_removal_floor(space, doc);
  if (!floor_read) {
    log::warn(kDataSyncLogTarget, "Could not read the document's removal floor; leaving the blob for a later try",
              {field("space", space), field("doc", doc), field("error", floor_read.error().display())});
    return;
  }
  if (const std::optional<Bytes>& floor = *floor_read) {
    // Reading the end version parses the peer's bytes, so this step is guarded by the marker just
    // as the import is.
    mark(fingerprint);
    bool covered = false;
    auto end = datastore::blob_end_version(blob);
    if (!end) {
      log::debug(kDataSyncLogTarget, "Could not read a blob's version to judge it against a removal",
                 {field("space", space), field("doc", doc), field("error", end.error().display())});
    } else {
      auto compared = datastore::encoded_versions_compare(*floor, *end);
      // A version that cannot be read or compared leaves this false, and the blob goes on to the
      // import.
      covered = compared && *compared;
    }
    mark(std::nullopt);
    if (covered && !lives_on_past_removal(space, doc, *floor)) {
      log::debug(kDataSyncLogTarget, "Refusing a blob that carries only content a removal covers",
                 {field("space", space), field("doc", doc)});
      return;
    }
  }

  auto storage = store_.resolve_storage();
  if (!storage) {
    log::warn(kDataSyncLogTarget, "Could not bring back a removed document for a change that outlives its removal",
              {field("space", space), field("doc", doc), field("error", storage.error().display())});
    return;
  }
  store_.load_space_index(*storage, space);
  // Every blob that passed the tests comes through here, with or without a floor. The marker is
  // clear at this point, so a failure does not count against the blob.
  if (auto revived = store_.revive_document(*storage, space, doc); !revived) {
    log::warn(kDataSyncLogTarget, "Could not bring back a removed document for a change that outlives its removal",
              {field("space", space), field("doc", doc), field("error", revived.error().display())});
    return;
  }

  bool preflush_failed = false;
  // Pending local edits are flushed before the import changes the document. DocumentTooLarge does
  // not count as a failure, as the edits were still flushed and pushed; any other error is
  // remembered for the Applied case.
  if (auto flushed = store_.flush_document(space, doc); !flushed) {
    if (flushed.error().kind() == protocol::ProtocolError::Kind::DocumentTooLarge) {
      log::debug(kDataSyncLogTarget,
                 "Local edits were flushed and pushed before applying a remote change; the document is over its cap "
                 "and refuses further growth",
                 {field("space", space), field("doc", doc)});
    } else {
      log::warn(kDataSyncLogTarget, "Could not flush local edits before applying a remote change; they may still be "
                                    "pending",
                {field("space", space), field("doc", doc), field("error", flushed.error().display())});
      preflush_failed = true;
    }
  }

  // The marker encloses the import alone. With the flush outside it, a crash while storing local
  // edits is not blamed on the blob. It is cleared before the outcome is read, so a blob that is
  // merely refused is not quarantined.
  mark(fingerprint);
  auto outcome = store_.import_remote_change(space, doc, blob);
  mark(std::nullopt);

  if (!outcome) {
    log::warn(kDataSyncLogTarget, snapshot ? "A snapshot from the peer was unreadable" : "Remote change refused",
              {field("space", space), field("doc", doc), field("error", outcome.error().display())});
    return;
  }
  switch (*outcome) {
    case ImportOutcome::Applied:
      log::debug(kDataSyncLogTarget, "Applied a remote change", {field("space", space), field("doc", doc)});
      // The failed flush may have left local edits unsent, so they are pushed or offered now, with
      // no origin, as a local change is.
      if (preflush_failed) push_or_offer(space, std::nullopt, "preflush_failure");
      return;
    case ImportOutcome::Parked:
      // A parked delta lacks earlier history, so the gap is asked for. A snapshot can report the
      // same although its own content went in, when older changes are still waiting; holds_all_of
      // tells the two apart. A snapshot that did not go in ends the exchange.
      if (!snapshot) {
        log::debug(kDataSyncLogTarget, "Remote change parked; asking for the gap",
                   {field("space", space), field("doc", doc)});
      } else if (holds_all_of(store_, space, doc, blob)) {
        log::debug(kDataSyncLogTarget, "Took a snapshot from the peer; changes parked before it still wait, asking "
                                       "for the gap",
                   {field("space", space), field("doc", doc)});
      } else {
        log::warn(kDataSyncLogTarget, "A snapshot from the peer did not apply; these replicas cannot be reconciled inline",
                  {field("space", space), field("doc", doc)});
        return;
      }
      ask_for_gap(space, route, doc);
      return;
    case ImportOutcome::AlreadyKnown:
      return;
    case ImportOutcome::NeedsSnapshot:
      // Keeps the exchange finite: a delta may ask for a snapshot, but a snapshot that cannot
      // merge asks for nothing more.
      if (snapshot) {
        log::warn(kDataSyncLogTarget,
                  "A snapshot from the peer cannot merge into this replica; the two have diverged past what "
                  "replication can reconcile",
                  {field("space", space), field("doc", doc)});
        return;
      }
      log::debug(kDataSyncLogTarget, "Remote change needs a snapshot; asking for one",
                 {field("space", space), field("doc", doc)});
      send_sync_frame(space, route, NeedSnapshotBody{std::string(doc)});
      return;
  }
}

// Asks by offering this device's version of the one document; the peer sees that it differs from
// its own and sends what is missing. Marked partial, the offer does not make the peer send its
// other documents, and marked as a reply, it does not draw a full offer back.
void DataSync::ask_for_gap(std::string_view space, const SyncRoute& route, std::string_view doc) {
  auto version = encoded_doc_version(space, doc);
  if (!version) {
    log::warn(kDataSyncLogTarget, "Could not read our version to ask for the gap",
              {field("space", space), field("doc", doc), field("error", version.error().display())});
    return;
  }
  send_version_offers(space, route,
                      OfferContent{.want = std::nullopt, .docs = {{std::string(doc), std::move(*version)}}, .gone = {}},
                      true, true);
}

}  // namespace velkor::data_sync
