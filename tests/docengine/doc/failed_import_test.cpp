// A failed import leaves the document whole: same value and version, and
// every later export, edit, import and checkout works as on a twin that
// never saw the blob.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/base/internal_fault.h"
#include "event_shadow.h"
#include "six_kind_edits.h"

namespace velkor::docengine {
namespace {

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stored input: one marker byte, then an updates body.
Bytes regression_blob() {
  const Bytes input = read_file(VELKOR_VECTORS_DIR "/regressions/doc-import-fails-then-snapshot-export.bin");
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
  EXPECT_EQ(doc.get_deep_value().to_json(), R"({"t":"ok"})");
}

// A document of all six kinds whose imports fault at `failing` while armed.
struct SixKindDoc {
  explicit SixKindDoc(PeerID peer, std::uint32_t seed, int edits) : random({peer, peer + 1, peer + 2}) {
    doc = std::make_unique<SorvDoc>(DocServices{&random, clock});
    doc->block()->import_probe = [this](ImportStep step) {
      if (failing && *failing == step) throw InternalFault("injected fault");
    };
    subscription = doc->subscribe_root([this](const DiffEvent& event) { shadow.apply(event); });
    tree = testing::attach_tree_root(*doc);
    std::mt19937 rng(seed);
    for (int step = 0; step < edits; ++step) {
      testing::random_six_kind_edit(*doc, tree, rng, step);
      if (step % 7 == 6) doc->commit();
      if (step == edits / 2) midway = doc->state_frontiers();
    }
    doc->commit();
  }
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  testing::ScriptedRandom random;
  std::optional<ImportStep> failing;
  std::unique_ptr<SorvDoc> doc;
  ContainerIdx tree;
  Frontiers midway;
  testing::EventShadow shadow;
  std::optional<Observer::Registration> subscription;

  ~SixKindDoc() { doc->unsubscribe(*subscription); }
  // What the events told a subscriber matches the value.
  void expect_shadow_equal() const {
    EXPECT_EQ(shadow.value().to_json(), testing::EventShadow::normalized(doc->get_deep_value()).to_json());
  }
};

// What a caller can see of a document, exports in every mode included.
std::vector<std::string> observed(const SorvDoc& doc, const Frontiers& earlier) {
  std::vector<std::string> seen{doc.get_deep_value().to_json(),
                                doc.oplog_vv().debug_string(),
                                std::to_string(doc.operation_count())};
  const std::vector<ExportMode> modes{ExportMode{ExportMode::Updates{}},
                                      ExportMode{ExportMode::UpdatesInRange{{IdSpan{doc.oplog_vv().begin()->first, {0, 3}}}}},
                                      ExportMode{ExportMode::Snapshot{}},
                                      ExportMode{ExportMode::ShallowSnapshot{earlier}},
                                      ExportMode{ExportMode::StateOnly{}},
                                      ExportMode{ExportMode::SnapshotAt{earlier}}};
  for (const ExportMode& mode : modes) {
    const auto blob = doc.export_blob(mode);
    if (!blob) {
      seen.push_back("error: " + blob.error().display());
      continue;
    }
    SorvDoc fresh;
    const auto loaded = fresh.import(*blob);
    seen.emplace_back(blob->begin(), blob->end());
    seen.push_back(loaded ? fresh.get_deep_value().to_json() : "refused: " + loaded.error().display());
  }
  return seen;
}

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
    doc.failing.reset();
    doc.expect_shadow_equal();
    EXPECT_EQ(observed(*doc.doc, twin.midway), observed(*twin.doc, twin.midway));
    for (SixKindDoc* d : {&doc, &twin}) {
      std::mt19937 rng(5);
      for (int i = 0; i < 10; ++i) testing::random_six_kind_edit(*d->doc, d->tree, rng, 100 + i);
      d->doc->commit();
      ASSERT_TRUE(d->doc->import(blob).has_value());
    }
    EXPECT_EQ(observed(*doc.doc, twin.midway), observed(*twin.doc, twin.midway));
    ASSERT_TRUE(testing::checkout_and_emit(*doc.doc, twin.midway));
    ASSERT_TRUE(testing::checkout_and_emit(*twin.doc, twin.midway));
    EXPECT_EQ(doc.doc->get_deep_value().to_json(), twin.doc->get_deep_value().to_json());
    doc.expect_shadow_equal();
  }
}

}  // namespace
}  // namespace velkor::docengine
