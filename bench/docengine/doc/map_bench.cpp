// One root map filled with 10^5 distinct keys in one transaction and
// committed; the same with a Root subscriber; and the import of that change
// into an empty document by the fresh-batch (Linear) and the general diff.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "docengine/doc/export_blob.h"
#include "docengine/doc/map_handler.h"
#include "docengine/doc/sorv_doc.h"

namespace velkor::docengine {
namespace {

constexpr int kKeys = 100000;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) out.push_back("key" + std::to_string(i));
    return out;
  }();
  return all;
}

void fill_and_commit(const SorvDoc& doc) {
  const MapHandler map = doc.get_map("m");
  for (int i = 0; i < kKeys; ++i) {
    if (!map.insert(keys()[i], SorvValue::i64(i)).has_value()) throw std::runtime_error("insert refused");
  }
  doc.commit();
}

void BM_MapInsertThenCommit(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    {
      SorvDoc doc;
      bench.ResumeTiming();
      fill_and_commit(doc);
      bench.PauseTiming();
    }
    bench.ResumeTiming();
  }
  bench.counters["ns_per_insert"] =
      benchmark::Counter(static_cast<double>(kKeys), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_MapInsertThenCommit)->Unit(benchmark::kMillisecond);

void BM_MapInsertThenCommitWithRootSubscriber(benchmark::State& bench) {
  std::size_t heard = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    {
      SorvDoc doc;
      const auto sub = doc.subscribe_root([&](const DiffEvent& event) { heard += event.events.size(); });
      bench.ResumeTiming();
      fill_and_commit(doc);
      bench.PauseTiming();
      doc.unsubscribe(sub);
    }
    bench.ResumeTiming();
  }
  if (heard == 0) bench.SkipWithError("no event heard");
}
BENCHMARK(BM_MapInsertThenCommitWithRootSubscriber)->Unit(benchmark::kMillisecond);

const Bytes& filled_blob() {
  static const Bytes blob = [] {
    SorvDoc doc;
    fill_and_commit(doc);
    return *doc.export_blob(ExportMode{ExportMode::Updates{VersionVector()}});
  }();
  return blob;
}

// `general`: the target has touched the root map, so the batch is not fresh
// and the diff goes through the history cache.
void import_filled(benchmark::State& bench, bool general) {
  const Bytes& blob = filled_blob();
  for (auto _ : bench) {
    bench.PauseTiming();
    {
      SorvDoc doc;
      if (general) (void)doc.get_map("m");
      bench.ResumeTiming();
      if (!doc.import(blob).has_value()) bench.SkipWithError("import failed");
      bench.PauseTiming();
    }
    bench.ResumeTiming();
  }
}

void BM_MapImportFresh(benchmark::State& bench) { import_filled(bench, false); }
BENCHMARK(BM_MapImportFresh)->Unit(benchmark::kMillisecond);

void BM_MapImportGeneral(benchmark::State& bench) { import_filled(bench, true); }
BENCHMARK(BM_MapImportGeneral)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
