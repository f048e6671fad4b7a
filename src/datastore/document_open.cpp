// Opening a document: from memory, or rebuilt from its last stored
// snapshot and every delta record still stored, in sequence order. Damaged
// or waiting records are logged and skipped, and mark the log incomplete
// so that compaction never deletes what they still hold; a read or a
// listing the storage fails fails the open. Writes nothing and lists
// nothing: a name only read stays out of the space's index.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "datastore/data_store.h"
#include "datastore/record_keys.h"
#include "platform/log/log.h"

namespace velkor::datastore {
namespace {

using platform::log::field;
using protocol::ProtocolError;
using protocol::ProtocolStateRead;

}  // namespace

DataStore::Result DataStore::open_document(const DataStorage& storage, std::string_view space, std::string_view doc) {
  if (open_documents_.contains(DocKey(space, doc))) return {};
  if (auto loaded = load_space_index(storage, space); !loaded) return loaded;
  if (is_removed(space, doc)) {
    return std::unexpected(ProtocolError::invalid_state(
        fmt::format("document {}/{} was removed; create it again to reuse the name", space, doc)));
  }
  CachedDocument entry;
  std::uint64_t snapshot_size = 0;

  auto snapshot = storage.read(kDocsCategory, doc_key(space, doc));
  if (!snapshot) return std::unexpected(ProtocolError::internal("failed to read document: " + snapshot.error().display()));
  if (std::holds_alternative<ProtocolStateRead::KeyUnavailable>(snapshot->outcome)) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("document {}/{} could not be read this session", space, doc)));
  }
  if (std::holds_alternative<ProtocolStateRead::Dropped>(snapshot->outcome)) {
    platform::log::warn(kDataLogTarget, "Document snapshot is permanently unreadable",
                        {field("space", space), field("doc", doc)});
    entry.log_complete = false;
  } else if (Bytes* bytes = snapshot->value()) {
    auto pending = entry.handle.import_blob(*bytes);
    if (!pending) return std::unexpected(pending.error().into_protocol_error());
    if (*pending) {
      platform::log::warn(kDataLogTarget, "Document snapshot did not fully apply",
                          {field("space", space), field("doc", doc)});
      entry.log_complete = false;
    }
    snapshot_size = bytes->size();
    // The size rules count the compacted form: a snapshot holding history
    // is measured, a compacted one is its own measure.
    if (!entry.handle.holds_compacted_form()) {
      auto measured = entry.handle.measure_compacted_size();
      if (!measured) return std::unexpected(measured.error().into_protocol_error());
      snapshot_size = *measured;
    }
  }

  // Opened without the deltas it could not list, the document would store
  // its next delta over the first one.
  auto keys = storage.list_keys(kDeltaLogCategory);
  if (!keys) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("failed to list the delta records of document {}/{}: {}", space, doc, keys.error().display())));
  }
  std::vector<std::uint64_t> seqs = delta_seqs_of(*keys, space, doc);
  std::sort(seqs.begin(), seqs.end());
  std::uint64_t delta_bytes = 0;
  std::uint32_t delta_count = 0;
  for (std::uint64_t seq : seqs) {
    entry.next_delta_seq = std::max(entry.next_delta_seq, saturating_add<std::uint64_t>(seq, 1));
    auto delta = storage.read(kDeltaLogCategory, delta_key(space, doc, seq));
    if (!delta) {
      return std::unexpected(ProtocolError::internal(
          fmt::format("failed to read delta {} of document {}/{}: {}", seq, space, doc, delta.error().display())));
    }
    if (std::holds_alternative<ProtocolStateRead::KeyUnavailable>(delta->outcome)) {
      return std::unexpected(ProtocolError::internal(
          fmt::format("delta {} of document {}/{} could not be read this session", seq, space, doc)));
    }
    Bytes* bytes = delta->value();
    if (bytes == nullptr) {
      platform::log::warn(kDataLogTarget, "Document delta is missing or unreadable",
                          {field("space", space), field("doc", doc), field("seq", seq)});
      entry.log_complete = false;
      continue;
    }
    delta_bytes = saturating_add<std::uint64_t>(delta_bytes, bytes->size());
    if (delta_count < std::numeric_limits<std::uint32_t>::max()) ++delta_count;
    auto pending = entry.handle.import_blob(*bytes);
    if (!pending) {
      platform::log::warn(kDataLogTarget, "Skipping undecodable document delta",
                          {field("space", space), field("doc", doc), field("seq", seq),
                           field("error", pending.error().display())});
      entry.log_complete = false;
    } else if (*pending) {
      platform::log::warn(
          kDataLogTarget,
          "Document delta is waiting on a predecessor that never arrived; compaction is disabled for this document",
          {field("space", space), field("doc", doc), field("seq", seq)});
      entry.log_complete = false;
    }
  }
  entry.handle.refresh_persisted_version();
  if (snapshot_size == 0) {
    auto measured = entry.handle.measure_compacted_size();
    if (!measured) return std::unexpected(measured.error().into_protocol_error());
    snapshot_size = *measured;
  }
  entry.handle.set_counters(snapshot_size, delta_bytes, delta_count);
  entry.snapshot_size = snapshot_size;
  entry.delta_log_bytes = delta_bytes;
  if (auto indexed = space_index_.find(space); indexed != space_index_.end()) {
    entry.listed = indexed->second.docs.contains(std::string(doc));
  }
  open_documents_.emplace(DocKey(space, doc), std::move(entry));
  return {};
}

}  // namespace velkor::datastore
