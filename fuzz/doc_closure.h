// The closure property of document imports, shared by the targets that feed
// documents peer blobs: whatever an import accepts, the document exports in
// every mode, each export imports into a fresh document that reads the
// same (the Snapshot replica is the document after a restart), and all of
// it holds again after a local edit.
#pragma once

#include <string>
#include <vector>

#include "docengine/doc/counter_handler.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "docengine/doc/empty_roots.h"  // the document tests' comparison
#include "fuzz_support.h"

namespace velkor::fuzz {

inline void require_exports_close(const docengine::SorvDoc& doc) {
  using namespace docengine;
  const Frontiers latest = doc.state_frontiers();
  // A replica holds only the roots its history writes to.
  const std::string value = docengine::testing::without_empty_roots(doc.get_deep_value());
  std::vector<IdSpan> spans;
  for (const auto& [peer, end] : doc.oplog_vv()) spans.push_back(IdSpan{peer, {0, end}});
  // A shallow document's updates start at its root: no fresh document can
  // take them, by design, though they export; and it has no SnapshotAt.
  const bool shallow = !doc.shallow_root_version().empty();
  for (const ExportMode& mode :
       {ExportMode{ExportMode::Snapshot{}}, ExportMode{ExportMode::Updates{}},
        ExportMode{ExportMode::UpdatesInRange{spans}}, ExportMode{ExportMode::ShallowSnapshot{latest}},
        ExportMode{ExportMode::StateOnly{}}, ExportMode{ExportMode::SnapshotAt{latest}}}) {
    if (shallow && std::holds_alternative<ExportMode::SnapshotAt>(mode.mode)) continue;
    auto blob = doc.export_blob(mode);
    const bool updates = std::holds_alternative<ExportMode::Updates>(mode.mode) ||
                         std::holds_alternative<ExportMode::UpdatesInRange>(mode.mode);
    if (shallow && updates) {
      require(blob.has_value(), "an accepted document exports in every mode");
      continue;
    }
    require(blob.has_value(), "an accepted document exports in every mode");
    SorvDoc replica;
    require(replica.import(*blob).has_value(), "every export imports into a fresh document");
    require(docengine::testing::without_empty_roots(replica.get_deep_value()) == value, "every export imports to the same value");
  }
  require(docengine::testing::without_empty_roots(doc.get_deep_value()) == value, "exporting leaves the document as it was");
}

// The property on `doc`, then after a local edit of a text, a map and a
// counter.
inline void require_closed(const docengine::SorvDoc& doc) {
  using namespace docengine;
  require_exports_close(doc);
  require(doc.get_text("closure")->insert(0, "e", IndexKind::Unicode).has_value(), "an accepted document takes edits");
  require(doc.get_map("closure_map").insert("k", SorvValue::i64(1)).has_value(), "an accepted document takes edits");
  require(doc.get_counter("closure_counter").increment(0.1).has_value(), "an accepted document takes edits");
  doc.commit();
  require_exports_close(doc);
}

}  // namespace velkor::fuzz
