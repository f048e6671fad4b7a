// Changes that come from peers: a remote blob imported into its document,
// and a removal a peer made, judged against this replica's version; a
// document created again that met an old copy of itself sheds what the
// removal covers.
#include <fmt/format.h>

#include "datastore/data_names.h"
#include "datastore/data_store.h"
#include "datastore/version_encoding.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/protocol_event.h"

namespace velkor::datastore {
namespace {

using platform::log::field;
using protocol::ProtocolError;

// The longest removal floor a record may carry.
constexpr std::size_t kMaxRemovalFloorBytes = 65536;

// Checks the space before the document and reports the first refusal as a protocol error, so
// callers can pass it straight on.
std::expected<void, ProtocolError> check_names(std::string_view space, std::string_view doc) {
  if (auto named = validate_space_name(space); !named) return std::unexpected(named.error().into_protocol_error());
  if (auto named = validate_data_name(doc); !named) return std::unexpected(named.error().into_protocol_error());
  return {};
}

}  // namespace

std::string_view removal_outcome_name(RemovalOutcome outcome) {
  switch (outcome) {
    case RemovalOutcome::Deleted:
      return "Deleted";
    case RemovalOutcome::Kept:
      return "Kept";
    case RemovalOutcome::Recorded:
      return "Recorded";
    case RemovalOutcome::Unchanged:
      return "Unchanged";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new outcome is added without a name.
  return "Unchanged";
}

// Imports the blob, lists the document, stores what arrived, and finally sheds removed content if
// the document turns out to be one created again. The state needed for that last decision has to
// be read before the import, because the import changes it.
std::expected<ImportOutcome, ProtocolError> DataStore::import_remote_change(std::string_view space,
                                                                            std::string_view doc, ByteView blob) {
  auto entry = enter_document(space, doc);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto storage = resolve_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  // Only content a floor covers arriving in a document that held none of it
  // can make the document one created again that met an old copy.
  const std::optional<Bytes> floor = cached_removal_floor(space, doc);
  bool held_removed = false;
  if (floor) {
    auto overlap = encoded_versions_overlap(*floor, (*entry)->handle.encoded_current_version());
    // If the two versions cannot be compared, the document counts as having held covered content,
    // so nothing is shed on a doubtful answer.
    held_removed = !overlap || *overlap;
  }
  // Kept for comparison after the import: a parked outcome alone does not tell whether the
  // document's version advanced.
  const Bytes version_before = (*entry)->handle.encoded_current_version();
  auto outcome = (*entry)->handle.import_remote_blob(blob);
  if (!outcome) return std::unexpected(outcome.error().into_protocol_error());
  if (*outcome == ImportOutcome::Applied || *outcome == ImportOutcome::Parked) list_document(space, doc, **entry);
  // A snapshot taken over changes that still wait counts as parked, yet
  // what it brought is stored as any applied change is.
  const bool moved =
      *outcome == ImportOutcome::Parked && (*entry)->handle.encoded_current_version() != version_before;
  if (*outcome == ImportOutcome::Applied || moved) {
    // The space is also passed as the origin, which persist_pending hands to the port with the
    // change. Local flushes pass no origin.
    if (auto persisted = persist_pending(*storage, space, doc, space); !persisted) {
      // persist_pending reports an over-cap document after its change has been stored, so this
      // error does not stop the import. Other errors mean the work did not complete, and they end
      // it.
      if (persisted.error().kind() != ProtocolError::Kind::DocumentTooLarge) {
        return std::unexpected(std::move(persisted.error()));
      }
      platform::log::debug(kDataLogTarget, "Applied a remote change into a document that is over its cap",
                           {field("space", space), field("doc", doc)});
    }
    if (auto indexed = persist_space_index(*storage, space); !indexed) return std::unexpected(indexed.error());
    // Shedding needs both a known floor and a document that held nothing of what the floor covers
    // before this import. If it already held such content, the blob did not introduce it and the
    // document is left whole.
    if (floor && !held_removed) {
      if (auto kept = keep_changes_apart_from(*storage, space, doc, *floor); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    }
  }
  if (*outcome == ImportOutcome::Parked) {
    // With changes still waiting, the history is incomplete. Clearing the flag makes
    // compact_document skip this document and keep_changes_apart_from leave it alone.
    if (CachedDocument* parked = cached_document(space, doc)) parked->log_complete = false;
  }
  return *outcome;
}

// Merges the peer's floor with any floor already recorded, then compares the result with the
// stored version of the document. If the floor covers that version, the document is deleted. If
// the document holds anything beyond it, the document is kept, marked alive, and stripped of the
// covered part. A space that does not list the document just records the floor.
std::expected<RemovalOutcome, ProtocolError> DataStore::apply_peer_removal(std::string_view space,
                                                                           std::string_view doc, ByteView floor) {
  if (auto named = check_names(space, doc); !named) return std::unexpected(std::move(named.error()));
  if (auto valid = check_encoded_version(floor); !valid) return std::unexpected(valid.error().into_protocol_error());
  auto storage = resolve_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  // Must succeed before the at() on the next line, which throws for a space that is not in
  // space_index_. It also fills removal_records_, which cached_removal_floor reads.
  if (auto loaded = load_space_index(*storage, space); !loaded) return std::unexpected(std::move(loaded.error()));
  const bool held = space_index_.at(std::string(space)).docs.contains(std::string(doc));

  const std::optional<Bytes> earlier = cached_removal_floor(space, doc);
  Bytes merged(floor.begin(), floor.end());
  if (earlier) {
    auto covers = encoded_versions_compare(*earlier, floor);
    // A floor already covered by the recorded one brings nothing new, so a repeated removal ends
    // here without a write. A failed comparison is not returned; the merge below runs and reports
    // its own error if it has one.
    if (covers && *covers) return RemovalOutcome::Unchanged;
    auto joined = merge_encoded_versions(*earlier, floor);
    if (!joined) return std::unexpected(joined.error().into_protocol_error());
    merged = std::move(*joined);
  }
  // Measured on the merged bytes, before base64 makes them longer. 65536 bytes pass and 65537 are
  // refused, with nothing recorded or closed yet.
  if (merged.size() > kMaxRemovalFloorBytes) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("removal floor for {}/{} would exceed {} bytes", space, doc, kMaxRemovalFloorBytes)));
  }
  std::string floor_text = platform::codec::base64_standard(merged);

  if (!held) {
    // A document only read here holds nothing, and nothing of it stays open
    // past the removal.
    close_document(space, doc);
    const auto kept = removal_records_.find(DocKey(space, doc));
    // An existing record keeps its alive mark, so a wider floor does not turn a revived name back
    // into a removed one. Without a record the mark is false.
    const bool alive = kept != removal_records_.end() && kept->second.alive;
    if (auto recorded = record_removal(*storage, space, doc, DocMeta{std::move(floor_text), alive}); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return RemovalOutcome::Recorded;
  }

  // Stores pending edits first so that the judgement below counts them; otherwise an unsaved edit
  // could be lost with the document. A failure is only logged, which also suits the over-cap
  // error, since that one comes after the edits are stored.
  if (auto flushed = flush_document(space, doc); !flushed) {
    platform::log::debug(kDataLogTarget, "Could not flush before judging a removal; judging the last durable version",
                         {field("space", space), field("doc", doc), field("error", flushed.error().display())});
  }
  auto version_text = encoded_doc_version(*storage, space, doc);
  if (!version_text) return std::unexpected(std::move(version_text.error()));
  auto version = platform::codec::base64_decode(*version_text);
  if (!version) {
    return std::unexpected(ProtocolError::serialization("undecodable document version: " + version.error().message));
  }
  // True means the document holds nothing beyond the floor. If the floor reaches change 5 of one
  // peer and the document also has 2 changes of another, the floor does not cover it and it is
  // kept. Once the floor includes those 2 as well, it is deleted.
  auto covers = encoded_versions_compare(merged, *version);
  if (!covers) return std::unexpected(covers.error().into_protocol_error());
  if (!*covers) {
    // The record is marked alive before the covered content is taken out, so the next load of the
    // space does not treat the kept document as an unfinished removal.
    if (auto recorded = record_removal(*storage, space, doc, DocMeta{std::move(floor_text), true}); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    if (auto kept = keep_changes_apart_from(*storage, space, doc, merged); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    return RemovalOutcome::Kept;
  }
  // The record is written before anything is deleted. If the run stops in between,
  // load_space_index finds the dead record beside the leftover records and finishes the deletion.
  if (auto recorded = record_removal(*storage, space, doc, DocMeta{std::move(floor_text), false}); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  close_document(space, doc);
  const std::optional<std::string> leftover = delete_doc_records(*storage, space, doc, std::nullopt);
  space_index_.at(std::string(space)).docs.erase(std::string(doc));
  if (auto indexed = persist_space_index(*storage, space); !indexed) return std::unexpected(indexed.error());
  // Leftover records do not undo the removal: the dead record is already stored, and the next load
  // of the space deletes what it still finds.
  if (leftover) {
    platform::log::warn(kDataLogTarget, "Removed a document a peer removed, but not every record could be deleted",
                        {field("space", space), field("doc", doc), field("detail", *leftover)});
  }
  port_.raise_data_event(protocol::ProtocolEvent::DataDocRemoved{
      .space_id = std::string(space), .doc_id = std::string(doc), .by = protocol::DocRemovalOrigin::Peer});
  return RemovalOutcome::Deleted;
}

// Rebuilds the document without the changes the floor covers and puts the result in place of the
// old handle. Does nothing if the document is not open or has nothing to drop.
DataStore::Result DataStore::keep_changes_apart_from(const DataStorage& storage, std::string_view space,
                                                    std::string_view doc, ByteView floor) {
  CachedDocument* entry = cached_document(space, doc);
  // Changes parked for want of others are not in the history taken apart.
  if (entry == nullptr || !entry->log_complete) return {};
  auto apart = entry->handle.changes_apart_from(floor);
  if (!apart) return std::unexpected(apart.error().into_protocol_error());
  if (!*apart) return {};
  // After the swap the cache holds the reduced document and `apart` holds the full one, which is
  // kept for undoing the swap if storing fails.
  std::swap(entry->handle, (*apart)->doc);
  // Compaction makes the removal lasting: it overwrites the snapshot with the reduced document and
  // then deletes the delta records that still carry the dropped content.
  if (auto stored = compact_document(storage, space, doc); !stored) {
    // Looks the entry up again instead of trusting the pointer from before the call, then swaps
    // the full document back so that memory matches the storage, where the old records remain.
    if (CachedDocument* again = cached_document(space, doc)) std::swap(again->handle, (*apart)->doc);
    return stored;
  }
  platform::log::debug(kDataLogTarget, "Dropped content a removal covers from a document created again",
                       {field("space", space), field("doc", doc)});
  port_.raise_data_event(protocol::ProtocolEvent::DataChanged{
      .space_id = std::string(space), .doc_id = std::string(doc), .delta_bytes = (*apart)->bytes});
  return {};
}

}  // namespace velkor::datastore
