// A sealed 100 KB file from Alice to Bob over BLE alone (185-byte frames),
// sent while Bob is away for a minute; Bob then comes back over an air that
// loses a fifth of the frames, for at most 1,500 s. The hosts in the JSON
// forms, or with the compact forms switched on (`compact`). Runs with the
// seeds `first_seed` on, `runs` of them (the seed draws the air and the
// message ids). The counters, summed over the runs: files Alice was told
// sent that Bob never received, files Alice was told failed that Bob
// received, files failed on both sides (of those, the ones Bob was told
// failed), files delivered and told so, runs in which a side heard no
// verdict, and verdicts told more than once; and the median over the runs
// of the simulated seconds from the send to each side's verdict. The time
// is the CPU of all the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lossy_file_scene.h"

namespace {

using velkor::ffi::testing::FileSceneOutcome;
using velkor::ffi::testing::run_lossy_file_scene;

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

void BM_LossyFileOverSeeds(benchmark::State& state) {
  const bool compact = state.range(0) != 0;
  const auto first_seed = static_cast<std::uint32_t>(state.range(1));
  const auto runs = static_cast<std::uint32_t>(state.range(2));
  std::size_t sent_without_file = 0;
  std::size_t failed_though_held = 0;
  std::size_t failed_both = 0;
  std::size_t failed_both_told = 0;
  std::size_t delivered = 0;
  std::size_t without_verdict = 0;
  std::size_t further = 0;
  std::vector<double> sender_secs;
  std::vector<double> recipient_secs;
  for (auto _ : state) {
    sent_without_file = failed_though_held = failed_both = failed_both_told = delivered = without_verdict = further = 0;
    sender_secs.clear();
    recipient_secs.clear();
    for (std::uint32_t seed = first_seed; seed < first_seed + runs; ++seed) {
      const FileSceneOutcome outcome = run_lossy_file_scene({.seed = seed, .compact_forms = compact});
      if (outcome.sent_without_file()) ++sent_without_file;
      if (outcome.failed_though_held()) ++failed_though_held;
      if (outcome.failed_both()) ++failed_both;
      if (outcome.failed_both() && outcome.recipient == FileSceneOutcome::Recipient::Failed) ++failed_both_told;
      if (outcome.delivered()) ++delivered;
      if (outcome.sender == FileSceneOutcome::Sender::None || outcome.recipient == FileSceneOutcome::Recipient::None) {
        ++without_verdict;
      }
      further += outcome.further_verdicts;
      if (outcome.sender_secs) sender_secs.push_back(*outcome.sender_secs);
      if (outcome.recipient_secs) recipient_secs.push_back(*outcome.recipient_secs);
    }
  }
  state.counters["sent_no_file"] = static_cast<double>(sent_without_file);
  state.counters["failed_held"] = static_cast<double>(failed_though_held);
  state.counters["failed_both"] = static_cast<double>(failed_both);
  state.counters["failed_both_told"] = static_cast<double>(failed_both_told);
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["no_verdict"] = static_cast<double>(without_verdict);
  state.counters["further"] = static_cast<double>(further);
  state.counters["sender_median_s"] = median(sender_secs);
  state.counters["recipient_median_s"] = median(recipient_secs);
}

BENCHMARK(BM_LossyFileOverSeeds)
    ->ArgNames({"compact", "first_seed", "runs"})
    ->Args({0, 1, 3000})
    ->Args({1, 1, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
