// The automerge-paper document as a fast snapshot: export, import into an
// empty document (validation and one text-length read included), the first
// edit after an import, and a shallow snapshot round trip.
#include <benchmark/benchmark.h>

#include <optional>

#include "docengine/doc/export_blob.h"
#include "docengine/doc/fast_snapshot.h"
#include "docengine/doc/paper_trace.h"

namespace velkor::docengine {
namespace {

using bench_support::paper_trace;

using bench_support::paper_doc;

// Snapshot blobs of one long text document are written and read back under several starting
// conditions. Benchmarks that only read share paper_doc(), while those that edit or need a
// never-exported document build their own. Setup, full text comparison and freeing are mostly kept
// out of the timing, but the shallow round trip times everything in its loop. After its loop, the
// plain export also splits its last blob into sections to report their sizes.
void BM_PaperExportSnapshot(benchmark::State& bench) {
  const SorvDoc& doc = paper_doc();
  Bytes blob;
  for (auto _ : bench) {
    auto exported = doc.export_blob(ExportMode{ExportMode::Snapshot{}});
    if (!exported) bench.SkipWithError("export failed");
    blob = std::move(*exported);
  }
  // The blob is parsed after the loop, so the size breakdown costs no measured time; value()
  // throws if the blob does not parse.
  const auto header = parse_export_header(blob, true).value();
  const FastSnapshotParts parts = parse_fast_snapshot_body(header.mode, header.body).value();
  bench.counters["bytes"] = static_cast<double>(blob.size());
  bench.counters["oplog_bytes"] = static_cast<double>(parts.oplog_section.len());
  // The state section is optional, and an absent one is counted as one byte.
  bench.counters["state_bytes"] = static_cast<double>(parts.state_section ? parts.state_section->len() : 1);
  bench.counters["shallow_bytes"] = static_cast<double>(parts.shallow_root_section.len());
}
BENCHMARK(BM_PaperExportSnapshot)->Unit(benchmark::kMillisecond);

// The first export of a freshly typed document: every change block and the
// text state are encoded.
void BM_PaperExportSnapshotCold(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    // Each iteration needs a new document, since a second export of the same one would no longer
    // be the first. The replay that fills it is untimed.
    std::optional<SorvDoc> doc(std::in_place);
    bench_support::type_paper_trace(*doc);
    bench.ResumeTiming();
    auto exported = doc->export_blob(ExportMode{ExportMode::Snapshot{}});
    if (!exported) bench.SkipWithError("export failed");
    bench.PauseTiming();
    doc.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_PaperExportSnapshotCold)->Unit(benchmark::kMillisecond)->Iterations(5);

// Each export follows one typed character, so the text state and the last
// change block are encoded again.
void BM_PaperExportSnapshotAfterEdit(benchmark::State& bench) {
  SorvDoc doc;
  // The edits below need a private copy: paper_doc() is shared by the whole process, and other
  // benchmarks compare against its text.
  if (!doc.import(paper_doc().export_blob(ExportMode{ExportMode::Snapshot{}}).value())) {
    bench.SkipWithError("import failed");
  }
  const TextHandler text = *doc.get_text("text");
  for (auto _ : bench) {
    bench.PauseTiming();
    // The inserts accumulate, so the text is one character longer at each export than at the one
    // before.
    if (!text.insert(0, "x", IndexKind::Unicode)) bench.SkipWithError("edit failed");
    bench.ResumeTiming();
    auto exported = doc.export_blob(ExportMode{ExportMode::Snapshot{}});
    if (!exported) bench.SkipWithError("export failed");
    benchmark::DoNotOptimize(exported);
  }
}
BENCHMARK(BM_PaperExportSnapshotAfterEdit)->Unit(benchmark::kMillisecond);

void BM_PaperImportSnapshot(benchmark::State& bench) {
  const Bytes blob = paper_doc().export_blob(ExportMode{ExportMode::Snapshot{}}).value();
  // The expected length is read up front so that the timed region queries just the imported
  // document.
  const std::uint64_t expected_len = paper_doc().get_text("text")->len_unicode();
  for (auto _ : bench) {
    bench.PauseTiming();
    std::optional<SorvDoc> fresh(std::in_place);
    bench.ResumeTiming();
    if (!fresh->import(blob).has_value()) bench.SkipWithError("import failed");
    // This read belongs to the measurement, so any work the import leaves until the text is first
    // used is counted too. The full comparison below is not.
    if (fresh->get_text("text")->len_unicode() != expected_len) bench.SkipWithError("length differs");
    bench.PauseTiming();
    if (fresh->get_text("text")->to_string() != paper_trace().end_content) bench.SkipWithError("text differs");
    fresh.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_PaperImportSnapshot)->Unit(benchmark::kMillisecond);

void BM_PaperFirstEditAfterImport(benchmark::State& bench) {
  const Bytes blob = paper_doc().export_blob(ExportMode{ExportMode::Snapshot{}}).value();
  for (auto _ : bench) {
    bench.PauseTiming();
    std::optional<SorvDoc> fresh(std::in_place);
    if (!fresh->import(blob).has_value()) bench.SkipWithError("import failed");
    bench.ResumeTiming();
    // The timed part is the handler lookup and a single insert. There is no commit call, and the
    // import has already finished untimed.
    if (!fresh->get_text("text")->insert(0, "x", IndexKind::Unicode)) bench.SkipWithError("edit failed");
    bench.PauseTiming();
    fresh.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_PaperFirstEditAfterImport)->Unit(benchmark::kMillisecond);

void BM_PaperShallowSnapshotRoundTrip(benchmark::State& bench) {
  const SorvDoc& doc = paper_doc();
  // The shallow snapshot is cut at the document's current version. The document is not edited in
  // the loop, so one reading serves all iterations.
  const Frontiers latest = doc.frontiers_under_lock();
  std::size_t size = 0;
  for (auto _ : bench) {
    auto blob = doc.export_blob(ExportMode{ExportMode::ShallowSnapshot{latest}});
    if (!blob) bench.SkipWithError("export failed");
    size = blob->size();
    SorvDoc fresh;
    if (!fresh.import(*blob).has_value()) bench.SkipWithError("import failed");
    // The left side counts Unicode characters and the right side bytes, so the two agree only for
    // text with one byte per character; an "é" in UTF-8 would count as 1 against 2.
    if (fresh.get_text("text")->len_unicode() != paper_trace().end_content.size()) bench.SkipWithError("differs");
  }
  bench.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PaperShallowSnapshotRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::docengine
