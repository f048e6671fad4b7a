// A fast snapshot from a peer imported into an empty document, and its
// metadata read without importing.
//
// Input: a fast snapshot body, framed with a valid checksum so that the
// sections and the stored containers are reached. The import either fails
// and leaves the document empty, so that a good snapshot still imports, or
// gives a closed document (fuzz/doc_closure.h: every export mode,
// re-imported, reads the same, also after a local edit). The blob is also
// imported into a document with history, which is closed when it accepts,
// and into one holding parked changes (fuzz/parked_history.h), which is
// closed when it accepts (and holds all the history the empty document
// took, reading the same when the parked changes add none) and otherwise
// keeps them for the snapshot that completes them.
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "doc_closure.h"
#include "fuzz_support.h"
#include "parked_history.h"

using namespace velkor;
using namespace velkor::docengine;

namespace {

const Bytes& good_snapshot() {
  static const Bytes blob = [] {
    SorvDoc doc;
    (void)doc.get_map("m").insert("k", SorvValue::i64(1));
    doc.commit();
    return doc.export_blob(ExportMode{ExportMode::Snapshot{}}).value();
  }();
  return blob;
}

// The history's commits after its first, parked in `doc`.
void park_later_commits(const SorvDoc& doc) {
  static const Bytes later =
      fuzz::parked_history().doc.export_blob(ExportMode{ExportMode::Updates{fuzz::parked_history().first}}).value();
  fuzz::require(doc.import(later).has_value(), "changes waiting for their history import");
}

// A refused snapshot leaves the parked changes for the one that completes
// them.
void require_parked_kept(const SorvDoc& doc) {
  static const Bytes first = [] {
    const SorvDoc& source = fuzz::parked_history().doc;
    const Frontiers at = source.with_oplog([](const OpLog& oplog) {
      return oplog.dag().vv_to_frontiers(fuzz::parked_history().first);
    });
    return source.export_blob(ExportMode{ExportMode::SnapshotAt{at}}).value();
  }();
  fuzz::require(doc.oplog_vv().empty(), "a failed snapshot import leaves the document's version empty");
  fuzz::require(doc.import(first).has_value(), "the completing snapshot imports");
  fuzz::require(doc.get_deep_value().to_json() == fuzz::parked_history().doc.get_deep_value().to_json(),
                "a failed snapshot import keeps the parked changes");
}

// The snapshot over parked changes brings all its history, and reads as
// the snapshot alone when the parked changes add none.
void require_alike_over_parked(const SorvDoc& parked, const SorvDoc& alone) {
  const VersionVector over = parked.oplog_vv();
  const VersionVector snapshot = alone.oplog_vv();
  for (const auto& [peer, end] : snapshot) {
    fuzz::require(over.get(peer) >= end, "a snapshot over parked changes brings all its history");
  }
  if (over != snapshot) return;
  fuzz::require(docengine::testing::without_empty_roots(parked.get_deep_value()) ==
                    docengine::testing::without_empty_roots(alone.get_deep_value()),
                "a snapshot over parked changes it holds reads as the snapshot alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView body = fuzz::input_bytes(data, size);
  auto blob = write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastSnapshot), 22, [&](Bytes& out) {
    out.insert(out.end(), body.begin(), body.end());
    return std::expected<void, SorvError>();
  });
  (void)SorvDoc::decode_import_blob_meta(*blob, true);
  SorvDoc with_history;
  (void)with_history.get_map("m").insert("base", SorvValue::i64(1));
  with_history.commit();
  if (with_history.import(*blob).has_value()) fuzz::require_closed(with_history);
  SorvDoc doc;
  const bool loaded = doc.import(*blob).has_value();
  SorvDoc parked;
  park_later_commits(parked);
  if (parked.import(*blob).has_value()) {
    if (loaded) require_alike_over_parked(parked, doc);
    fuzz::require_closed(parked);
  } else {
    require_parked_kept(parked);
  }
  if (!loaded) {
    fuzz::require(doc.oplog_vv().empty(), "a failed snapshot import leaves the document empty");
    fuzz::require(doc.import(good_snapshot()).has_value(), "a good snapshot still imports");
    return 0;
  }
  fuzz::require_closed(doc);
  return 0;
}
