// Test helper: a document of all six container kinds with fault seams a test
// can arm, and everything a caller can see of a document, for comparing a
// document that met a fault with an untouched twin. Not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/base/internal_fault.h"
#include "event_shadow.h"
#include "six_kind_edits.h"

namespace velkor::docengine::testing {

// A document of all six kinds whose imports fault at `failing` and whose
// exports and transaction starts fault at `failing_seam` while armed.
struct SixKindDoc {
  explicit SixKindDoc(PeerID peer, std::uint32_t seed, int edits) : random({peer, peer + 1, peer + 2}) {
    doc = std::make_unique<SorvDoc>(DocServices{&random, clock});
    doc->block()->import_probe = [this](ImportStep step) {
      if (failing && *failing == step) throw InternalFault("injected fault");
    };
    doc->block()->fault_probe = [this](FaultSeam seam) {
      if (failing_seam && *failing_seam == seam) throw InternalFault("injected fault");
    };
    subscription = doc->subscribe_root([this](const DiffEvent& event) { shadow.apply(event); });
    tree = attach_tree_root(*doc);
    std::mt19937 rng(seed);
    for (int step = 0; step < edits; ++step) {
      random_six_kind_edit(*doc, tree, rng, step);
      if (step % 7 == 6) doc->commit();
      if (step == edits / 2) midway = doc->state_frontiers();
    }
    doc->commit();
  }
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  ScriptedRandom random;
  std::optional<ImportStep> failing;
  std::optional<FaultSeam> failing_seam;
  std::unique_ptr<SorvDoc> doc;
  ContainerIdx tree;
  Frontiers midway;
  EventShadow shadow;
  std::optional<Observer::Registration> subscription;

  ~SixKindDoc() { doc->unsubscribe(*subscription); }
  // What the events told a subscriber matches the value.
  void expect_shadow_equal() const {
    EXPECT_EQ(shadow.value().to_json(), EventShadow::normalized(doc->get_deep_value()).to_json());
  }
};

// The export modes, with `earlier` for those that take a version.
inline std::vector<ExportMode> every_export_mode(const SorvDoc& doc, const Frontiers& earlier) {
  return {ExportMode{ExportMode::Updates{}},
          ExportMode{ExportMode::UpdatesInRange{{IdSpan{doc.oplog_vv().begin()->first, {0, 3}}}}},
          ExportMode{ExportMode::Snapshot{}},
          ExportMode{ExportMode::ShallowSnapshot{earlier}},
          ExportMode{ExportMode::StateOnly{}},
          ExportMode{ExportMode::SnapshotAt{earlier}}};
}

// What a caller can see of a document, exports in every mode included.
inline std::vector<std::string> observed(const SorvDoc& doc, const Frontiers& earlier) {
  std::vector<std::string> seen{doc.get_deep_value().to_json(), doc.oplog_vv().debug_string(),
                                std::to_string(doc.operation_count())};
  for (const ExportMode& mode : every_export_mode(doc, earlier)) {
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

// After a fault and with nothing armed, `doc` shows what its untouched
// `twin` shows, and both go on alike through edits, an import of `blob`
// and a checkout.
inline void expect_as_its_twin(SixKindDoc& doc, SixKindDoc& twin, const Bytes& blob) {
  doc.expect_shadow_equal();
  EXPECT_EQ(observed(*doc.doc, twin.midway), observed(*twin.doc, twin.midway));
  for (SixKindDoc* d : {&doc, &twin}) {
    std::mt19937 rng(5);
    for (int i = 0; i < 10; ++i) random_six_kind_edit(*d->doc, d->tree, rng, 100 + i);
    d->doc->commit();
    ASSERT_TRUE(d->doc->import(blob).has_value());
  }
  EXPECT_EQ(observed(*doc.doc, twin.midway), observed(*twin.doc, twin.midway));
  ASSERT_TRUE(checkout_and_emit(*doc.doc, twin.midway));
  ASSERT_TRUE(checkout_and_emit(*twin.doc, twin.midway));
  EXPECT_EQ(doc.doc->get_deep_value().to_json(), twin.doc->get_deep_value().to_json());
  doc.expect_shadow_equal();
}

}  // namespace velkor::docengine::testing
