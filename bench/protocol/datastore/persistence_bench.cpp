// Persistence of the paper-trace document through the data layer over an
// in-memory storage with sealing: one small edit flushed (commit, delta
// export, sealed record, event), and the document opened from its
// compacted snapshot.
#include <benchmark/benchmark.h>

#include <stdexcept>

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
    if (patch.del > 0 && !store.text_delete("home", "paper", "text", patch.pos, patch.del)) {
      throw std::runtime_error("trace delete refused");
    }
    if (!patch.text.empty() && !store.text_insert("home", "paper", "text", patch.pos, patch.text)) {
      throw std::runtime_error("trace insert refused");
    }
  }
  if (!store.flush_document("home", "paper")) throw std::runtime_error("flush failed");
  auto storage = store.resolve_storage();
  if (!storage || !store.compact_document(*storage, "home", "paper")) throw std::runtime_error("compaction failed");
}

void BM_FlushOneSmallEdit(benchmark::State& state) {
  BenchPort port;
  DataStore store(port, true);
  type_and_compact(store);
  std::uint32_t position = 0;
  for (auto _ : state) {
    if (!store.text_insert("home", "paper", "text", position++ % 1000, "x")) throw std::runtime_error("edit refused");
    if (!store.flush_document("home", "paper")) throw std::runtime_error("flush failed");
  }
}
BENCHMARK(BM_FlushOneSmallEdit)->Unit(benchmark::kMicrosecond);

void BM_OpenFromCompactedSnapshot(benchmark::State& state) {
  BenchPort port;
  {
    DataStore writer(port, true);
    type_and_compact(writer);
  }
  for (auto _ : state) {
    DataStore reader(port, true);
    auto text = reader.text_value("home", "paper", "text");
    if (!text || text->size() != docengine::bench_support::paper_trace().end_content.size()) {
      throw std::runtime_error("wrong document");
    }
  }
}
BENCHMARK(BM_OpenFromCompactedSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::datastore
