// Snapshot blobs taken apart and put back together, for tests that craft
// what another exporter or a damaged peer could send.
#pragma once

#include "docengine/doc/export_blob.h"
#include "docengine/doc/fast_snapshot.h"
#include "docengine/doc/sorv_doc.h"

namespace velkor::docengine::testing {

// A snapshot blob around `parts`, checksum computed.
inline Bytes blob_of(const FastSnapshotParts& parts) {
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastSnapshot), 0, [&](Bytes& out) {
           write_fast_snapshot_body(parts, out);
           return std::expected<void, SorvError>();
         }).value();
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

}  // namespace velkor::docengine::testing
