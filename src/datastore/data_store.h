// DataStore: the data layer of one engine. It keeps the open documents,
// the space indexes and the removal records in memory, resolves the storage
// every operation works on (its own after with_storage, else the engine's
// protocol-state storage), and runs the host's document operations.
// Owned by the engine and used only under its protocol lock; no lock of
// its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/data_engine_port.h"
#include "datastore/data_storage.h"
#include "datastore/data_value.h"
#include "datastore/open_document.h"
#include "datastore/space_records.h"
#include "protocol/protocol_error.h"

namespace velkor::datastore {

// One open document.
struct CachedDocument {
  std::uint64_t next_delta_seq = 0;
  std::uint64_t delta_log_bytes = 0;  // saturating
  std::uint64_t snapshot_size = 0;
  OpenDocument handle;
  bool over_cap = false;
  // Snapshot and every delta applied fully at open; compaction needs it.
  bool log_complete = true;
  // The space's index names the document. Opening alone does not list a
  // new name: creating, editing or a peer's change does.
  bool listed = false;
};

// (space, document), ordered bytewise.
using DocKey = std::pair<std::string, std::string>;

// What a removal learnt from a peer did here.
enum class RemovalOutcome : std::uint8_t { Deleted, Kept, Recorded, Unchanged };
// "Deleted", "Kept", "Recorded", "Unchanged".
std::string_view removal_outcome_name(RemovalOutcome outcome);

class DataStore {
 public:
  using Result = std::expected<void, protocol::ProtocolError>;

  DataStore(DataEnginePort& port, bool enabled) : port_(port), enabled_(enabled) {}

  bool enabled() const { return enabled_; }

  // Makes `storage` the data layer's own storage: open documents move into
  // it as stored snapshots with the space indexes and removal records.
  // On failure the old storage stays and committed versions roll back.
  Result switch_backend(protocol::SharedProtocolStateStorage storage);

  // ---- Container operations (names checked, data layer enabled, storage
  // present, document opened, then the bridge) ----
  Result map_set(std::string_view space, std::string_view doc, std::string_view map, std::string_view key,
                 DataValue value);
  std::expected<std::optional<DataValue>, protocol::ProtocolError> map_get(std::string_view space,
                                                                           std::string_view doc, std::string_view map,
                                                                           std::string_view key);
  Result map_delete(std::string_view space, std::string_view doc, std::string_view map, std::string_view key);
  Result list_push(std::string_view space, std::string_view doc, std::string_view list, DataValue value);
  std::expected<std::uint32_t, protocol::ProtocolError> list_len(std::string_view space, std::string_view doc,
                                                                 std::string_view list);
  Result list_delete(std::string_view space, std::string_view doc, std::string_view list, std::uint32_t index,
                     std::uint32_t count);
  Result text_insert(std::string_view space, std::string_view doc, std::string_view text, std::uint32_t position,
                     std::string_view value);
  Result text_delete(std::string_view space, std::string_view doc, std::string_view text, std::uint32_t position,
                     std::uint32_t length);
  std::expected<std::string, protocol::ProtocolError> text_value(std::string_view space, std::string_view doc,
                                                                 std::string_view text);
  Result counter_increment(std::string_view space, std::string_view doc, std::string_view counter, double amount);
  std::expected<double, protocol::ProtocolError> counter_value(std::string_view space, std::string_view doc,
                                                               std::string_view counter);
  std::expected<std::string, protocol::ProtocolError> doc_json(std::string_view space, std::string_view doc);
  std::expected<std::uint64_t, protocol::ProtocolError> doc_size(std::string_view space, std::string_view doc);

  // ---- Persistence ----

  // Stores the document's pending edits as one delta record.
  Result flush_document(std::string_view space, std::string_view doc);
  // Every open document, in map order, going on past failures (each logged);
  // the first failure is returned. Over the cap counts as stored.
  Result flush_all_documents();
  // Commit, delta record (or a compaction for a commit over the record
  // limit), DataChanged, the sync hand-over, compaction when due, and the
  // size class against the document cap.
  Result persist_pending(const DataStorage& storage, std::string_view space, std::string_view doc,
                         std::optional<std::string_view> origin);
  // The snapshot (the whole history, or the compacted form when that would
  // not fit one record) first, then the delta records it covers.
  Result compact_document(const DataStorage& storage, std::string_view space, std::string_view doc);

  // ---- Document and space lifecycle ----

  Result create_doc(std::string_view space, std::string_view doc);
  // Local housekeeping: no floor, no event, nothing announced.
  Result delete_doc(std::string_view space, std::string_view doc);
  // Replicated removals: flush, floor, content deleted, event, announcement.
  Result remove_doc(std::string_view space, std::string_view doc);
  Result remove_space(std::string_view space);
  // Memory, custody and every data record; succeeds at once without storage.
  Result wipe_all();
  std::expected<std::vector<std::string>, protocol::ProtocolError> list_docs(std::string_view space);
  std::expected<std::vector<std::string>, protocol::ProtocolError> list_spaces();
  // The whole history from memory; nothing is flushed first.
  std::expected<Bytes, protocol::ProtocolError> export_raw(std::string_view space, std::string_view doc);
  // The open document's version, encoded, as standard padded base64.
  std::expected<std::string, protocol::ProtocolError> encoded_doc_version(const DataStorage& storage,
                                                                          std::string_view space,
                                                                          std::string_view doc);
  bool holds_document(std::string_view space, std::string_view doc) const;
  // Records the floor before deleting; the caller persists the index. The
  // first deletion error's text, if any.
  std::expected<std::optional<std::string>, protocol::ProtocolError> remove_document(
      const DataStorage& storage, std::string_view space, std::string_view doc,
      std::optional<std::span<const std::string>> delta_keys);

  // ---- Changes from peers ----

  // Imports a peer's blob; an applied one is persisted with the space as
  // its excluded origin, a parked one stops compaction of the document.
  std::expected<ImportOutcome, protocol::ProtocolError> import_remote_change(std::string_view space,
                                                                             std::string_view doc, ByteView blob);
  // Judges a peer's removal floor (encoded) against this replica: the
  // document goes when the merged floor covers its version, else the
  // floor is recorded.
  std::expected<RemovalOutcome, protocol::ProtocolError> apply_peer_removal(std::string_view space,
                                                                            std::string_view doc, ByteView floor);
  // A document created again after its removal that took in content of an
  // old copy (a member merged its new changes into the removed document
  // before the removal reached it) keeps only the changes that build on
  // none of what the floor covers, stored as its new snapshot. A document
  // with a change that builds on removed content lived on and keeps all.
  Result keep_changes_apart_from(const DataStorage& storage, std::string_view space, std::string_view doc,
                                 ByteView floor);

  // ---- Storage and opening ----

  // Disabled, then the own storage, then the engine's, else NoStorage.
  std::expected<DataStorage, protocol::ProtocolError> resolve_storage();
  // The document from memory, or rebuilt from its snapshot and delta log.
  Result open_document(const DataStorage& storage, std::string_view space, std::string_view doc);

  // ---- Space index and removal records ----

  // Names the open document in its space's index, once it was created,
  // edited or changed by a peer.
  void list_document(std::string_view space, std::string_view doc, CachedDocument& entry);
  // Loads the space's index and removal records once, rebuilding the index
  // from the record keys and finishing interrupted removals. A listing the
  // storage fails fails the load and leaves the space unloaded; unreadable
  // records are logged and worked around.
  Result load_space_index(const DataStorage& storage, std::string_view space);
  Result persist_space_index(const DataStorage& storage, std::string_view space);
  Result write_doc_meta(const DataStorage& storage, std::string_view space, std::string_view doc,
                        const DocMeta& meta);
  Result record_removal(const DataStorage& storage, std::string_view space, std::string_view doc, DocMeta meta);
  Result revive_document(const DataStorage& storage, std::string_view space, std::string_view doc);
  bool is_removed(std::string_view space, std::string_view doc) const;
  std::optional<Bytes> cached_removal_floor(std::string_view space, std::string_view doc) const;
  // None with the data layer off or without storage; the load's error when
  // the space's records cannot be listed (a floor unread is not "no floor").
  std::expected<std::optional<Bytes>, protocol::ProtocolError> doc_removal_floor(std::string_view space,
                                                                                 std::string_view doc);

  // ---- What the tests and the sync layer read ----
  CachedDocument* cached_document(std::string_view space, std::string_view doc);
  const std::map<std::string, SpaceRecord, std::less<>>& space_index() const { return space_index_; }
  const std::map<DocKey, DocMeta>& removal_records() const { return removal_records_; }
  const protocol::SharedProtocolStateStorage& data_storage() const { return data_storage_; }

  // The opening steps of a document operation (names, data layer, storage,
  // the document opened); the open entry.
  std::expected<CachedDocument*, protocol::ProtocolError> enter_document(std::string_view space,
                                                                         std::string_view doc);

 private:
  // Names, enabled, storage, then the space's index loaded.
  std::expected<DataStorage, protocol::ProtocolError> enter_space(std::string_view space,
                                                                  std::optional<std::string_view> doc);
  // enter_document, then the over-cap refusal of growing edits.
  std::expected<CachedDocument*, protocol::ProtocolError> enter_for_growth(std::string_view space,
                                                                           std::string_view doc);
  // Drops an open document without flushing it.
  void close_document(std::string_view space, std::string_view doc);

  // The document the last operation entered, found again by its names
  // without checking them or looking it up while it stays open (a run of
  // edits names one document call after call).
  struct LastEntered {
    std::string space;
    std::string doc;
    CachedDocument* entry = nullptr;
  };

  DataEnginePort& port_;
  const bool enabled_;
  protocol::SharedProtocolStateStorage data_storage_;
  std::map<DocKey, CachedDocument> open_documents_;
  std::map<std::string, SpaceRecord, std::less<>> space_index_;
  std::map<DocKey, DocMeta> removal_records_;
  LastEntered last_entered_;
};

}  // namespace velkor::datastore
