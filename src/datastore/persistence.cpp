// Persisting documents: each flush stores the pending edits as one sealed
// delta record and hands it to document sync; a growing log is replaced by
// one snapshot holding the whole history (the compacted snapshot when that
// would not fit one record); the compacted size is watched against the cap.
// A failed store rolls the stored version back, so no commit is lost.
#include <limits>

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "datastore/record_keys.h"
#include "platform/log/log.h"
#include "protocol/protocol_event.h"

namespace velkor::datastore {
namespace {

using platform::log::field;
using protocol::ProtocolError;
using protocol::ProtocolEvent;
}  // namespace

// Opens the document if needed, then stores its pending edits. Both names are checked first
// because the storage keys are built from them.
DataStore::Result DataStore::flush_document(std::string_view space, std::string_view doc) {
  if (auto named = validate_space_name(space); !named) return std::unexpected(named.error().into_protocol_error());
  if (auto named = validate_data_name(doc); !named) return std::unexpected(named.error().into_protocol_error());
  auto storage = resolve_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  if (auto opened = open_document(*storage, space, doc); !opened) return opened;
  return persist_pending(*storage, space, doc, std::nullopt);
}

DataStore::Result DataStore::flush_all_documents() {
  auto storage = resolve_storage();
  if (!storage) return {};
  // The keys are copied so the loop does not walk open_documents_ while documents are being
  // persisted. The string views passed on point into these copies.
  std::vector<DocKey> keys;
  keys.reserve(open_documents_.size());
  for (const auto& [key, entry] : open_documents_) keys.push_back(key);
  // Every document is tried; the first failure is the answer, so success
  // means everything is stored.
  Result first_failure;
  for (const auto& [space, doc] : keys) {
    auto flushed = persist_pending(*storage, space, doc, std::nullopt);
    if (flushed) continue;
    if (flushed.error().kind() == ProtocolError::Kind::DocumentTooLarge) {
      // Stored all the same: over the cap is not a failure to store.
      platform::log::debug(kDataLogTarget, "Flushed a document that is over its cap on shutdown",
                           {field("space", space), field("doc", doc)});
      continue;
    }
    platform::log::warn(kDataLogTarget, "Failed to flush document",
                        {field("space", space), field("doc", doc), field("error", flushed.error().display())});
    // An expected<void> starts out as success, so this test holds until the first failure has been
    // kept. Later failures are logged but do not replace it.
    if (first_failure) first_failure = std::move(flushed);
  }
  return first_failure;
}

// Stores the edits made since the last stored version, tells the port about them, compacts if the
// log has grown enough, and judges the size last. An over-cap error therefore comes after the
// edits are stored, while a failed store rolls the stored version back so the next call exports
// the same edits again.
DataStore::Result DataStore::persist_pending(const DataStorage& storage, std::string_view space, std::string_view doc,
                                             std::optional<std::string_view> origin) {
  CachedDocument* entry = cached_document(space, doc);
  if (entry == nullptr) return {};
  auto exported = entry->handle.commit_and_export_delta();
  if (!exported) return std::unexpected(exported.error().into_protocol_error());
  // With nothing to export the call ends here, without an event or a size check, so a document
  // already over its cap reports no error on an idle flush.
  if (!*exported) return {};
  const Bytes delta = std::move((*exported)->delta);
  const std::uint64_t length = delta.size();
  // Read here but advanced only after the store succeeds, so a failed attempt leaves no gap and
  // the retry uses the same key.
  const std::uint64_t seq = entry->next_delta_seq;
  const bool as_record = length <= kRecordLimit;

  auto roll_back = [&] {
    if (CachedDocument* again = cached_document(space, doc)) again->handle.rollback_persisted_version();
  };
  if (!as_record) {
    // This has to be refused here. compact_document skips a document with an incomplete log and
    // still returns success, so the oversized commit would be reported as saved while being stored
    // nowhere.
    if (!entry->log_complete) {
      entry->handle.rollback_persisted_version();
      return std::unexpected(ProtocolError::internal(
          fmt::format("commit for document {}/{} is {} bytes, over the {} byte record limit, and its delta log is "
                      "incomplete so it cannot be compacted instead",
                      space, doc, length, kRecordLimit)));
    }
    platform::log::warn(kDataLogTarget, "Commit is too large for one delta record; compacting instead",
                        {field("space", space), field("doc", doc), field("delta_bytes", length)});
    // The snapshot includes the commit, so it takes the place of the delta record. If it cannot be
    // stored, the version goes back and the edits stay pending.
    if (auto compacted = compact_document(storage, space, doc); !compacted) {
      roll_back();
      return compacted;
    }
  } else if (auto stored = storage.store(kDeltaLogCategory, delta_key(space, doc, seq), delta); !stored) {
    roll_back();
    return std::unexpected(ProtocolError::internal("failed to persist document delta: " + stored.error().display()));
  }

  // Fetched again after the storage work; compact_document also looks its entry up afresh after
  // storing.
  entry = cached_document(space, doc);
  if (entry == nullptr) return std::unexpected(ProtocolError::internal("document vanished during flush"));
  // Skipped after a compaction, which wrote no delta record and has already reset delta_log_bytes
  // to 0. Adding the length there would count bytes the log does not hold.
  if (as_record) {
    entry->next_delta_seq = saturating_add<std::uint64_t>(seq, 1);
    entry->delta_log_bytes = saturating_add<std::uint64_t>(entry->delta_log_bytes, length);
  }
  auto measure = entry->handle.measure_if_due();
  if (!measure) return std::unexpected(measure.error().into_protocol_error());
  // The length is present only when a measurement was made; otherwise the last known size stays in
  // use for should_compact.
  if (measure->length) entry->snapshot_size = *measure->length;

  bool compact_due = false;
  if (as_record) {
    compact_due = entry->log_complete &&
                  should_compact(entry->delta_log_bytes, entry->snapshot_size, entry->handle.deltas_since_snapshot());
    // The delta itself goes to sync when it fits one record. An oversized commit has no delta
    // record, so the other branch leaves it to the port to push or offer the space.
    port_.push_data_change(space, doc, delta, origin);
  } else {
    port_.push_or_offer_data(space, origin, "oversized_commit");
  }
  port_.raise_data_event(ProtocolEvent::DataChanged{
      .space_id = std::string(space), .doc_id = std::string(doc), .delta_bytes = length});
  if (compact_due) {
    // No rollback on this failure: the delta record is already stored, and it stays because
    // compaction deletes the log only after its snapshot is written.
    if (auto compacted = compact_document(storage, space, doc); !compacted) return compacted;
  }

  entry = cached_document(space, doc);
  if (entry == nullptr) return {};
  // Both classes within the cap clear over_cap, so a document that has shrunk recovers by itself.
  // NearCap also raises a warning event on each persist that finds it there.
  switch (measure->size_class) {
    case SizeClass::Fits:
      entry->over_cap = false;
      return {};
    case SizeClass::NearCap:
      entry->over_cap = false;
      port_.raise_data_event(ProtocolEvent::DataDocSizeWarning{.space_id = std::string(space),
                                                               .doc_id = std::string(doc),
                                                               .compacted_bytes = *measure->length,
                                                               .cap_bytes = kDocumentCap});
      return {};
    case SizeClass::OverCap:
      break;
  }
  entry->over_cap = true;
  // This tells the caller about the size, not about a failed store. flush_all_documents and
  // import_remote_change both test for this kind and carry on.
  return std::unexpected(ProtocolError::document_too_large(*measure->length, kDocumentCap));
}

// Replaces the snapshot and the delta log with one new snapshot. An incomplete log is skipped with
// success, because a snapshot of what did apply would replace records holding changes that did
// not. Callers that depend on the write must check log_complete first.
DataStore::Result DataStore::compact_document(const DataStorage& storage, std::string_view space,
                                              std::string_view doc) {
  CachedDocument* entry = cached_document(space, doc);
  if (entry == nullptr) return {};
  if (!entry->log_complete) {
    platform::log::warn(kDataLogTarget, "Skipping compaction: the document's delta log did not fully apply",
                        {field("space", space), field("doc", doc)});
    return {};
  }
  auto snapshot = entry->handle.export_stored_snapshot(kRecordLimit);
  if (!snapshot) return std::unexpected(snapshot.error().into_protocol_error());
  if (auto stored = storage.store(kDocsCategory, doc_key(space, doc), snapshot->bytes); !stored) {
    return std::unexpected(
        ProtocolError::internal("failed to persist compacted document: " + stored.error().display()));
  }
  // Only once the snapshot is stored may the records it covers go.
  delete_delta_records(storage, space, doc);
  if (CachedDocument* again = cached_document(space, doc)) {
    // The log is empty now, so its byte count restarts. next_delta_seq is left alone, so later
    // records continue the numbering instead of reusing old keys.
    again->delta_log_bytes = 0;
    // Takes the compacted size, not the size of the stored bytes: the snapshot may hold the whole
    // history and be larger.
    again->snapshot_size = snapshot->compacted_size;
    again->handle.set_counters(snapshot->compacted_size, 0, 0);
  }
  platform::log::debug(kDataLogTarget, "Compacted document",
                       {field("space", space), field("doc", doc), field("bytes", snapshot->bytes.size())});
  return {};
}

}  // namespace velkor::datastore
