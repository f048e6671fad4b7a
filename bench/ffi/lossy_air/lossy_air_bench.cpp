// Two and eight devices in one BLE neighbourhood with encryption required,
// each sending 20 texts to every other over an air that loses 0, 5, 10 or
// 20 % of the frames (one seeded run each), in order or shuffled within
// each round (disorder 1), or shuffled with a tenth of the frames held back
// and a tenth handed over twice (disorder 2). The counters are the figures:
// texts delivered of those sent, the simulated seconds to the last verdict
// and the BLE frames carried per delivered text; the time is the CPU the
// engines spent on the whole run.
#include <benchmark/benchmark.h>

#include "lossy_neighbourhood.h"

namespace {

using velkor::ffi::testing::NeighbourhoodOutcome;
using velkor::ffi::testing::run_lossy_neighbourhood;

void BM_LossyNeighbourhood(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 100.0;
  const std::int64_t disorder = state.range(2);
  const double repeated = disorder == 2 ? 0.10 : 0.0;
  NeighbourhoodOutcome outcome;
  for (auto _ : state) {
    outcome = run_lossy_neighbourhood({.devices = devices,
                                       .texts_per_peer = 20,
                                       .loss = loss,
                                       .shuffle = disorder > 0,
                                       .hold_back = repeated,
                                       .duplicate = repeated,
                                       .seed = 1,
                                       .limit_secs = 900});
  }
  state.counters["sent"] = static_cast<double>(outcome.sent);
  state.counters["delivered"] = static_cast<double>(outcome.received);
  state.counters["failed"] = static_cast<double>(outcome.failed);
  state.counters["no_verdict"] = static_cast<double>(outcome.without_verdict);
  state.counters["sessions"] = static_cast<double>(outcome.sessions);
  state.counters["last_verdict_s"] = outcome.last_verdict_secs;
  state.counters["frames_per_delivered"] =
      outcome.received == 0 ? 0.0 : static_cast<double>(outcome.frames_carried) / static_cast<double>(outcome.received);
}

BENCHMARK(BM_LossyNeighbourhood)
    ->ArgsProduct({{2, 8}, {0, 5, 10, 20}, {0, 1, 2}})
    ->ArgNames({"devices", "loss_pct", "disorder"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
