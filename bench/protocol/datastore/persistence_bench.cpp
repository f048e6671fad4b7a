// Persistence of the paper-trace document through the data layer over an
// in-memory storage with sealing: one small edit flushed (commit, delta
// export, sealed record, event), the document opened from its compacted
// snapshot, and a long-edited document (a flush every 100 patches, the
// compactions its own triggers make) typed, stored and opened.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "datastore/data_store.h"
#include "docengine/doc/paper_trace.h"
#include "protocol/bench_state_storage.h"
#include "protocol/protocol_event.h"
#include "protocol/storage/record_key.h"
#include "bench_port.h"

namespace velkor::datastore {
namespace {

// A data layer holding the typed paper document, flushed and compacted.
void type_and_compact(DataStore& store) {
  for (const auto& patch : docengine::bench_support::paper_trace().patches) {
    // The delete runs before the insert because both use the same position. With pos 5, del 2 and
    // text "ab", two characters go at 5 and "ab" then lands at 5; in the other order the delete
    // would take out the text just inserted.
    if (patch.del > 0 && !store.text_delete("home", "paper", "text", patch.pos, patch.del)) {
      throw std::runtime_error("trace delete refused");
    }
    if (!patch.text.empty() && !store.text_insert("home", "paper", "text", patch.pos, patch.text)) {
      throw std::runtime_error("trace insert refused");
    }
  }
  // Typing alone is not enough here: the edits are flushed first, then compacted. A failure in
  // either step throws, so no benchmark times a half-prepared document.
  if (!store.flush_document("home", "paper")) throw std::runtime_error("flush failed");
  auto storage = store.resolve_storage();
  if (!storage || !store.compact_document(*storage, "home", "paper")) throw std::runtime_error("compaction failed");
}

// The paper document typed with a flush every 100 patches and at the end.
void type_flushing_every_100(DataStore& store) {
  const auto& patches = docengine::bench_support::paper_trace().patches;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const auto& patch = patches[i];
    if (patch.del > 0 && !store.text_delete("home", "paper", "text", patch.pos, patch.del)) {
      throw std::runtime_error("trace delete refused");
    }
    if (!patch.text.empty() && !store.text_insert("home", "paper", "text", patch.pos, patch.text)) {
      throw std::runtime_error("trace insert refused");
    }
    // i counts from zero, so the first flush comes at i = 99, after 100 patches. The remainder
    // test stands first, so flush_document is not called for the patches in between.
    if ((i + 1) % 100 == 0 && !store.flush_document("home", "paper")) throw std::runtime_error("flush failed");
  }
  // Covers the patches after the last full hundred: a trace of 250 would flush at 100 and 200 and
  // store the final 50 here. When the length is a multiple of 100 nothing new has been typed, and
  // the flush must still succeed.
  if (!store.flush_document("home", "paper")) throw std::runtime_error("flush failed");
}

// Sealed bytes stored for the document: its snapshot record and its delta records.
void count_stored(protocol::ProtocolStateStorage& storage, benchmark::State& state) {
  // Loads each record of one category to add up its size. A failed listing or load makes value()
  // throw, so the totals are never partial.
  auto stored_bytes = [&](std::string_view category) {
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    const std::vector<std::string> keys = storage.list_keys(category).value();
    for (const std::string& key : keys) {
      bytes += storage.load(category, key).value()->size();
      ++records;
    }
    return std::pair(bytes, records);
  };
  const auto [snapshot_bytes, snapshots] = stored_bytes("data_docs");
  const auto [delta_bytes, deltas] = stored_bytes("data_delta_log");
  // One document was typed, so exactly one snapshot record is expected. type_flushing_every_100
  // never asks for a compaction, so finding none means that no flush triggered one.
  if (snapshots != 1) throw std::runtime_error("no compaction");
  // The counters are assigned, not added up, so after several iterations they describe the last
  // document counted.
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
  state.counters["delta_bytes"] = static_cast<double>(delta_bytes);
  state.counters["delta_records"] = static_cast<double>(deltas);
}

void BM_FlushOneSmallEdit(benchmark::State& state) {
  BenchPort port;
  DataStore store(port, true);
  type_and_compact(store);
  std::uint32_t position = 0;
  for (auto _ : state) {
    // The position runs through 0 to 999 and starts again, so the 1,001st edit is back at 0 and
    // each edit stays near the start. The document still grows by one character per iteration.
    if (!store.text_insert("home", "paper", "text", position++ % 1000, "x")) throw std::runtime_error("edit refused");
    if (!store.flush_document("home", "paper")) throw std::runtime_error("flush failed");
  }
}
BENCHMARK(BM_FlushOneSmallEdit)->Unit(benchmark::kMicrosecond);

void BM_OpenFromCompactedSnapshot(benchmark::State& state) {
  BenchPort port;
  {
    // The inner scope destroys the writer before the first reader exists, so a reader can get the
    // document only from the port's storage.
    DataStore writer(port, true);
    type_and_compact(writer);
  }
  for (auto _ : state) {
    DataStore reader(port, true);
    auto text = reader.text_value("home", "paper", "text");
    // Comparing lengths takes constant time, so this check adds next to nothing to the open being
    // timed.
    if (!text || text->size() != docengine::bench_support::paper_trace().end_content.size()) {
      throw std::runtime_error("wrong document");
    }
  }
}
BENCHMARK(BM_OpenFromCompactedSnapshot)->Unit(benchmark::kMillisecond);

void BM_TypeLongEditedDocument(benchmark::State& state) {
  for (auto _ : state) {
    // A new port gives each iteration an empty storage. With a shared one, the trace would be
    // typed into the document left by the previous iteration and its positions would no longer
    // fit.
    BenchPort port;
    DataStore store(port, true);
    type_flushing_every_100(store);
    state.PauseTiming();
    count_stored(*port.storage, state);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TypeLongEditedDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenLongEditedDocument(benchmark::State& state) {
  BenchPort port;
  {
    DataStore writer(port, true);
    type_flushing_every_100(writer);
  }
  // Runs once, before the timed loop, so the counters show how much stored data the opens below
  // start from, and a missing snapshot stops the benchmark early.
  count_stored(*port.storage, state);
  for (auto _ : state) {
    DataStore reader(port, true);
    auto text = reader.text_value("home", "paper", "text");
    // Compares the whole text, so snapshot and later deltas together must give the exact end of
    // the trace. The comparison is part of the measured time.
    if (!text || *text != docengine::bench_support::paper_trace().end_content) {
      throw std::runtime_error("wrong document");
    }
  }
}
BENCHMARK(BM_OpenLongEditedDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::datastore
