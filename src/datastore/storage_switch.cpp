// Switching the data layer to a storage of its own: what it holds in memory
// (open documents as stored snapshots, space indexes, removal records)
// is written into the new storage; the old storage is left as it was.
#include <fmt/format.h>

#include "datastore/data_store.h"
#include "datastore/record_keys.h"

namespace velkor::datastore {

using protocol::ProtocolError;

DataStore::Result DataStore::switch_backend(protocol::SharedProtocolStateStorage storage) {
  protocol::SharedProtocolStateStorage old_storage = std::exchange(data_storage_, storage);
  const DataStorage target(std::move(storage), port_.data_record_key());
  std::vector<DocKey> committed;
  std::vector<std::pair<DocKey, std::uint64_t>> moved;

  auto move_all = [&]() -> Result {
    for (auto& [key, entry] : open_documents_) {
      const auto& [space, doc] = key;
      auto delta = entry.handle.commit_and_export_delta();
      if (!delta) return std::unexpected(delta.error().into_protocol_error());
      // The committed delta is stored nowhere: the snapshot below holds it.
      if (*delta) committed.push_back(key);
      auto snapshot = entry.handle.export_stored_snapshot(kRecordLimit);
      if (!snapshot) return std::unexpected(snapshot.error().into_protocol_error());
      if (auto stored = target.store(kDocsCategory, doc_key(space, doc), snapshot->bytes); !stored) {
        return std::unexpected(ProtocolError::internal(fmt::format(
            "failed to move document {}/{} into the new backend: {}", space, doc, stored.error().display())));
      }
      delete_delta_records(target, space, doc);
      moved.emplace_back(key, snapshot->compacted_size);
    }
    for (const auto& [space, record] : space_index_) {
      if (auto persisted = persist_space_index(target, space); !persisted) return persisted;
    }
    for (const auto& [key, meta] : removal_records_) {
      if (auto written = write_doc_meta(target, key.first, key.second, meta); !written) return written;
    }
    return {};
  };

  if (auto done = move_all(); !done) {
    for (const DocKey& key : committed) open_documents_.at(key).handle.rollback_persisted_version();
    data_storage_ = std::move(old_storage);
    return done;
  }
  for (const auto& [key, length] : moved) {
    CachedDocument& entry = open_documents_.at(key);
    entry.next_delta_seq = 0;
    entry.delta_log_bytes = 0;
    entry.snapshot_size = length;
    entry.handle.set_counters(length, 0, 0);
  }
  return {};
}

}  // namespace velkor::datastore
