// Exchanging the whole automerge-paper history: the export of one updates
// blob and its import into a fresh document.
#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>

#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/text_handler.h"
#include "support/traces/editing_trace.h"

namespace velkor::docengine {
namespace {

// The trace typed into one document, committed once.
const SorvDoc& paper_doc() {
  static const SorvDoc doc = [] {
    const test_support::EditingTrace trace =
        test_support::read_editing_trace(VELKOR_VECTORS_DIR "/traces/automerge-paper.json.gz");
    SorvDoc d;
    const TextHandler text = *d.get_text("text");
    for (const test_support::TracePatch& patch : trace.patches) {
      if (patch.del > 0 && !text.delete_text(patch.pos, patch.del, IndexKind::Unicode).has_value()) {
        throw std::runtime_error("trace delete refused");
      }
      if (!patch.text.empty() && !text.insert(patch.pos, patch.text, IndexKind::Unicode).has_value()) {
        throw std::runtime_error("trace insert refused");
      }
    }
    d.commit();
    if (text.to_string() != trace.end_content) throw std::runtime_error("replay differs from endContent");
    return d;
  }();
  return doc;
}

const std::string& paper_end_content() {
  static const std::string end =
      test_support::read_editing_trace(VELKOR_VECTORS_DIR "/traces/automerge-paper.json.gz").end_content;
  return end;
}

void BM_PaperExportUpdates(benchmark::State& bench) {
  const SorvDoc& doc = paper_doc();
  std::size_t size = 0;
  for (auto _ : bench) {
    auto blob = doc.export_blob(ExportMode{ExportMode::Updates{}});
    if (!blob) bench.SkipWithError("export failed");
    size = blob->size();
    benchmark::DoNotOptimize(blob);
  }
  bench.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PaperExportUpdates)->Unit(benchmark::kMillisecond);

void BM_PaperImportUpdates(benchmark::State& bench) {
  const Bytes blob = paper_doc().export_blob(ExportMode{ExportMode::Updates{}}).value();
  for (auto _ : bench) {
    bench.PauseTiming();
    std::optional<SorvDoc> fresh(std::in_place);
    bench.ResumeTiming();
    if (!fresh->import(blob).has_value()) bench.SkipWithError("import failed");
    bench.PauseTiming();
    if (fresh->get_text("text")->to_string() != paper_end_content()) bench.SkipWithError("imported text differs");
    fresh.reset();  // freeing the document is not timed
    bench.ResumeTiming();
  }
  bench.counters["bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_PaperImportUpdates)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
