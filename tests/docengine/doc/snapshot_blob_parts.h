// Snapshot blobs taken apart and put back together, for tests that craft
// what another exporter or a damaged peer could send.
#pragma once

#include <functional>
#include <string>

#include "docengine/change_store/change_store.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/fast_snapshot.h"
#include "docengine/doc/list_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/encoding/block_arena.h"
#include "docengine/encoding/block_header.h"
#include "docengine/state/kv_wrapper.h"

namespace velkor::docengine::testing {

// A snapshot blob around `parts`, checksum computed.
inline Bytes blob_of(const FastSnapshotParts& parts) {
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastSnapshot), 0, [&](Bytes& out) {
           write_fast_snapshot_body(parts, out);
           return std::expected<void, SorvError>();
         }).value();
}

// A snapshot blob whose op log holds `changes` and whose state is left out.
inline Bytes snapshot_of_changes(std::vector<Change> changes, const std::shared_ptr<SharedArena>& arena,
                          const Frontiers& frontiers) {
  ChangeStore store(arena, std::make_shared<std::atomic<std::int64_t>>(0));
  VersionVector vv;
  for (Change& c : changes) {
    vv.insert(c.peer(), std::max(vv.get(c.peer()), c.ctr_end()));
    store.insert_change(std::move(c), true, false);
  }
  store.flush_all(vv, frontiers);
  return blob_of(FastSnapshotParts{(*store.external_kv()->lock())->export_all(), BytesSlice(), std::nullopt});
}

inline FastSnapshotParts parts_of(const Bytes& blob) {
  const auto header = parse_export_header(blob, true).value();
  return parse_fast_snapshot_body(header.mode, header.body).value();
}

// A shallow snapshot rooted exactly at `root` (one id), as an exporter that
// keeps the requested root writes it: changes made beside the root stay in
// its history. The importer replays them, so at most 256 ops may follow it.
inline Bytes snapshot_keeping_root(const SorvDoc& doc, const Frontiers& root) {
  FastSnapshotParts parts = parts_of(doc.export_blob(ExportMode{ExportMode::StateOnly{root}}).value());
  parts.oplog_section = doc.with_oplog([&](const OpLog& oplog) {
    VersionVector from = oplog.dag().frontiers_to_vv(root).value();
    for (const ID& id : root.sorted_ids()) from.insert(id.peer, id.counter);
    return oplog.change_store().export_from(from, root, oplog.dag().vv(), oplog.dag().frontiers());
  });
  parts.state_section.reset();
  return blob_of(parts);
}

// `blob`'s snapshot without its state, so that the importer replays the
// history, with the history table as `edit` leaves it.
inline Bytes snapshot_with_history(const Bytes& blob, const std::function<void(const KvWrapper&)>& edit) {
  FastSnapshotParts parts = parts_of(blob);
  KvWrapper history;
  (void)history.import_all(parts.oplog_section);
  edit(history);
  parts.oplog_section = history.export_all();
  parts.state_section.reset();
  return blob_of(parts);
}

// A snapshot (its history in compressed blocks, no state) of one push onto
// a root list named by `name_len` bytes: the change block is renamed after
// the fact, so names no local document may create still reach an importer.
inline Bytes snapshot_naming_root(std::size_t name_len) {
  SorvDoc source;
  (void)source.get_list("n").push(SorvValue::i64(1));
  source.commit();
  return snapshot_with_history(source.export_blob(ExportMode{ExportMode::Snapshot{}}).value(),
                               [&](const KvWrapper& history) {
    const Bytes keys = encode_key_arena({InternalString(std::string(name_len, 'n'))});
    for (const auto& [key, value] : history.scan_all()) {
      if (key.len() != ChangeStore::kBlockKeyLen) continue;  // the version records
      auto block = parse_encoded_block(value.bytes());
      block->keys = keys;
      history.set(key.bytes(), BytesSlice::copy_from(write_encoded_block(*block)));
    }
  });
}

}  // namespace velkor::docengine::testing
