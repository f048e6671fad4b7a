// A fast snapshot from a peer imported into an empty document, and its
// metadata read without importing.
//
// Input: a fast snapshot body, framed with a valid checksum so that the
// sections and the stored containers are reached. The import either fails
// and leaves the document empty, so that a good snapshot still imports, or
// gives a closed document (fuzz/doc_closure.h: every export mode,
// re-imported, reads the same, also after a local edit). The blob is also
// imported into a document with history, which is closed when it accepts.
#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "doc_closure.h"
#include "fuzz_support.h"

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
  if (!doc.import(*blob).has_value()) {
    fuzz::require(doc.oplog_vv().empty(), "a failed snapshot import leaves the document empty");
    fuzz::require(doc.import(good_snapshot()).has_value(), "a good snapshot still imports");
    return 0;
  }
  fuzz::require_closed(doc);
  return 0;
}
