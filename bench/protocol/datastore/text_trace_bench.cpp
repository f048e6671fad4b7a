// The paper editing trace typed into one document through the data layer's
// text operations (names checked, document found, bridge, engine), one call
// per delete and per insert of each patch.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "bench_port.h"
#include "datastore/data_store.h"
#include "docengine/doc/paper_trace.h"
#include "protocol/bench_state_storage.h"
#include "protocol/protocol_event.h"
#include "protocol/storage/record_key.h"

namespace velkor::datastore {
namespace {

void BM_PaperTraceThroughTextOperations(benchmark::State& state) {
  const auto& trace = docengine::bench_support::paper_trace();
  for (auto _ : state) {
    BenchPort port;
    DataStore store(port, true);
    for (const auto& patch : trace.patches) {
      if (patch.del > 0 && !store.text_delete("home", "paper", "text", patch.pos, patch.del)) {
        throw std::runtime_error("trace delete refused");
      }
      if (!patch.text.empty() && !store.text_insert("home", "paper", "text", patch.pos, patch.text)) {
        throw std::runtime_error("trace insert refused");
      }
    }
    state.PauseTiming();
    if (*store.text_value("home", "paper", "text") != trace.end_content) throw std::runtime_error("wrong end text");
    state.ResumeTiming();
  }
  state.counters["patches"] = static_cast<double>(trace.patches.size());
}
BENCHMARK(BM_PaperTraceThroughTextOperations)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velkor::datastore
