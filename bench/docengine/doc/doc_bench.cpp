// The document's edit road: the automerge-paper editing trace typed through
// the text handler at Unicode positions in the auto-commit transaction.
#include <benchmark/benchmark.h>

#include <optional>

#include "docengine/doc/paper_trace.h"

namespace velkor::docengine {
namespace {

using bench_support::paper_trace;

void check_end_content(benchmark::State& bench, const TextHandler& text) {
  if (text.to_string() != paper_trace().end_content) bench.SkipWithError("the replayed text differs from endContent");
}

// Replays the whole trace into a fresh document per iteration; only the
// edits and commits are timed.
void replay_paper_trace(benchmark::State& bench, bool commit_per_txn) {
  const test_support::EditingTrace& trace = paper_trace();
  for (auto _ : bench) {
    bench.PauseTiming();
    std::optional<SorvDoc> doc(std::in_place);
    std::optional<TextHandler> text = doc->get_text("text");
    bench.ResumeTiming();
    for (const test_support::TracePatch& patch : trace.patches) {
      bench_support::apply_paper_patch(*text, patch);
      if (commit_per_txn) doc->commit();
    }
    if (!commit_per_txn) doc->commit();
    bench.PauseTiming();
    check_end_content(bench, *text);
    text.reset();
    doc.reset();  // freeing the document is not timed
    bench.ResumeTiming();
  }
  bench.counters["patches"] = static_cast<double>(trace.patches.size());
}

void BM_PaperTraceOneCommit(benchmark::State& bench) { replay_paper_trace(bench, false); }
BENCHMARK(BM_PaperTraceOneCommit)->Unit(benchmark::kMillisecond);

void BM_PaperTraceCommitPerTxn(benchmark::State& bench) { replay_paper_trace(bench, true); }
BENCHMARK(BM_PaperTraceCommitPerTxn)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
