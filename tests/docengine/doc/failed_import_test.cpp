// A failed import leaves the document whole: same value and version, and
// every later export, edit, import and checkout works as on a twin that
// never saw the blob.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "docengine/doc/export_blob.h"
#include "docengine/doc/sorv_doc.h"
#include "six_kind_twin.h"

namespace velkor::docengine {
namespace {

using testing::SixKindDoc;

// Binary mode keeps the bytes as stored, with no newline translation.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stored input: one marker byte, then an updates body.
Bytes regression_blob() {
  // The directory macro has to expand to a string literal, as it is joined to the path at compile
  // time.
  const Bytes input = read_file(VELKOR_VECTORS_DIR "/regressions/doc-import-fails-then-snapshot-export.bin");
  // The header is written afresh, so its checksum matches and the import gets as far as the faulty
  // body.
  return write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastUpdates), 22, [&](Bytes& out) {
           out.insert(out.end(), input.begin() + 1, input.end());
           return std::expected<void, SorvError>();
         }).value();
}

TEST(FailedImportTest, RegressionBlobLeavesAnEmptyDocumentUsable) {
  SorvDoc doc;
  const auto imported = doc.import(regression_blob());
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().display(), "Decode error: (Delta retain exceeds source length)");
  EXPECT_TRUE(doc.oplog_vv().empty());
  for (ExportMode mode : {ExportMode{ExportMode::Snapshot{}}, ExportMode{ExportMode::Updates{}},
                          ExportMode{ExportMode::StateOnly{}}}) {
    EXPECT_TRUE(doc.export_blob(mode).has_value());
  }
  ASSERT_TRUE(doc.get_text("t")->insert(0, "ok", IndexKind::Unicode).has_value());
  doc.commit();
  // Just "t" may appear: a container left behind by the failed import would show up in this JSON.
  EXPECT_EQ(doc.get_deep_value().to_json(), R"({"t":"ok"})");
}

// Fails the same import at each of four steps in turn. Document and twin are built anew from equal
// arguments for each step, so any difference comes from the failed import.
TEST(FailedImportTest, FaultAtEachStepLeavesTheDocumentAsItsTwin) {
  const SixKindDoc remote(0x7000, 99, 60);
  const Bytes blob = remote.doc->export_blob(ExportMode{ExportMode::Updates{}}).value();
  for (const ImportStep step : {ImportStep::Decode, ImportStep::Pending, ImportStep::DiffCalc, ImportStep::Apply}) {
    SCOPED_TRACE(static_cast<int>(step));
    SixKindDoc doc(0x1000, 7, 60);
    SixKindDoc twin(0x1000, 7, 60);
    doc.failing = step;
    const auto failed = doc.doc->import(blob);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Decode error: (injected fault)");
    // The fault has to be lifted before the comparison, which is given the same blob; otherwise
    // importing it there would fail again.
    doc.failing.reset();
    testing::expect_as_its_twin(doc, twin, blob);
  }
}

}  // namespace
}  // namespace velkor::docengine
