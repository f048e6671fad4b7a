// A fault inside an export or at the start of a transaction leaves no lock
// poisoned: the call reports the fault and the document goes on as a twin
// that never met it.
#include <gtest/gtest.h>

#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"
#include "six_kind_twin.h"

namespace velkor::docengine {
namespace {

using testing::SixKindDoc;

TEST(FaultSeamTest, FaultInsideAnExportOfEachModeLeavesTheDocumentAsItsTwin) {
  const SixKindDoc remote(0x7000, 99, 60);
  const Bytes blob = remote.doc->export_blob(ExportMode{ExportMode::Updates{}}).value();
  const SixKindDoc probe(0x1000, 7, 60);
  const std::size_t modes = testing::every_export_mode(*probe.doc, probe.midway).size();
  for (std::size_t mode = 0; mode < modes; ++mode) {
    SCOPED_TRACE("export mode " + std::to_string(mode));
    SixKindDoc doc(0x1000, 7, 60);
    SixKindDoc twin(0x1000, 7, 60);
    doc.failing_seam = FaultSeam::Export;
    const auto failed = doc.doc->export_blob(testing::every_export_mode(*doc.doc, twin.midway)[mode]);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Export failed: injected fault");
    doc.failing_seam.reset();
    testing::expect_as_its_twin(doc, twin, blob);
  }
}

TEST(FaultSeamTest, FaultAtATransactionStartLeavesTheDocumentAsItsTwin) {
  const SixKindDoc remote(0x7000, 99, 60);
  const Bytes blob = remote.doc->export_blob(ExportMode{ExportMode::Updates{}}).value();
  SixKindDoc doc(0x1000, 7, 60);
  SixKindDoc twin(0x1000, 7, 60);
  doc.failing_seam = FaultSeam::TransactionStart;
  // The commit cannot open the next transaction; the edit after it cannot
  // either, and says why; exports need no transaction.
  doc.doc->commit();
  const auto refused = doc.doc->get_map("map").insert("k", SorvValue::i64(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Transaction error (injected fault)");
  EXPECT_TRUE(doc.doc->export_blob(ExportMode{ExportMode::Snapshot{}}).has_value());
  doc.failing_seam.reset();
  testing::expect_as_its_twin(doc, twin, blob);
}

}  // namespace
}  // namespace velkor::docengine
