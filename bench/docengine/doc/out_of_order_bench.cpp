// Updates arriving out of order: the json-crdt-patch trace typed with one
// commit per trace transaction, each commit's updates blob kept, then all
// blobs imported into a fresh document in order, newest first and shuffled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>

#include "docengine/doc/paper_trace.h"

namespace velkor::docengine {
namespace {

// The trace is replayed once to collect the blob that each commit hands to the local-update
// subscriber, and the benchmark then feeds those blobs to an empty document in the order its
// argument selects. The final text comparison holds the orders to the same result, so a blob
// imported ahead of the ones it builds on must still take effect once they arrive.
struct CommitBlobs {
  std::vector<Bytes> blobs;
  std::string end_content;
};

const CommitBlobs& crdt_patch_blobs() {
  static const CommitBlobs made = [] {
    const test_support::EditingTrace trace =
        test_support::read_editing_trace(VELKOR_VECTORS_DIR "/traces/json-crdt-patch.json.gz");
    CommitBlobs out{{}, trace.end_content};
    SorvDoc doc;
    // Subscribing comes before the first edit so that no commit is missed. The callback writes to
    // `out` by reference, which is declared before the document and so outlives it.
    auto subscription = doc.subscribe_local_update([&out](const Bytes& blob) {
      out.blobs.push_back(blob);
      return true;
    });
    const TextHandler text = *doc.get_text("text");
    std::size_t patch = 0;
    // Each entry is an exclusive end index and `patch` carries over between rounds: ends of 3 and
    // 5 would commit patches 0 to 2, then 3 and 4.
    for (std::size_t end : trace.txn_ends) {
      for (; patch < end; ++patch) bench_support::apply_paper_patch(text, trace.patches[patch]);
      doc.commit();
    }
    if (text.to_string() != trace.end_content) throw std::runtime_error("replay differs from endContent");
    return out;
  }();
  return made;
}

enum Order { kInOrder, kNewestFirst, kShuffled };

void BM_CrdtPatchCommitBlobsImport(benchmark::State& bench) {
  const CommitBlobs& made = crdt_patch_blobs();
  std::vector<std::size_t> order(made.blobs.size());
  // The blobs stay in place and just their indices are rearranged: three blobs give 0, 1, 2 in
  // order and 2, 1, 0 newest first.
  std::iota(order.begin(), order.end(), 0);
  if (bench.range(0) == kNewestFirst) std::reverse(order.begin(), order.end());
  if (bench.range(0) == kShuffled) std::shuffle(order.begin(), order.end(), std::mt19937(20261215));
  for (auto _ : bench) {
    bench.PauseTiming();
    std::optional<SorvDoc> doc(std::in_place);
    bench.ResumeTiming();
    for (std::size_t i : order) {
      if (!doc->import(made.blobs[i]).has_value()) bench.SkipWithError("import failed");
    }
    bench.PauseTiming();
    if (doc->get_text("text")->to_string() != made.end_content) bench.SkipWithError("imported text differs");
    doc.reset();
    bench.ResumeTiming();
  }
  bench.counters["blobs"] = static_cast<double>(made.blobs.size());
}
BENCHMARK(BM_CrdtPatchCommitBlobsImport)
    ->ArgName("order")
    ->Arg(kInOrder)
    ->Arg(kNewestFirst)
    ->Arg(kShuffled)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
