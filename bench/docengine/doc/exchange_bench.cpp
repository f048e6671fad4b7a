// Exchanging the whole automerge-paper history: the export of one updates
// blob and its import into a fresh document.
#include <benchmark/benchmark.h>

#include <optional>

#include "docengine/doc/paper_trace.h"

namespace velkor::docengine {
namespace {

using bench_support::paper_doc;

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
    if (fresh->get_text("text")->to_string() != bench_support::paper_trace().end_content) bench.SkipWithError("imported text differs");
    fresh.reset();  // freeing the document is not timed
    bench.ResumeTiming();
  }
  bench.counters["bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_PaperImportUpdates)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
