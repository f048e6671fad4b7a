// Hours of simulated host life around one-to-one sessions, one run each.
// The counters are the figures: the key-package pushes (and their BLE
// fragments) a sealing engine makes in each of two hours to a neighbour
// that talks every 5 s and never answers (its engine runs without
// encryption); and the re-keys of a confirmed session in each of two hours
// while someone in range hands one side two forged or replayed frames in
// its peer's name every 30 s, with the texts the two send each other
// meanwhile. The time is the CPU the engines spent on the whole run.
#include <benchmark/benchmark.h>

#include "session_upkeep.h"

namespace {

using velkor::ffi::testing::Forgery;

void BM_PushesToATalkingNeighbour(benchmark::State& state) {
  velkor::ffi::testing::TalkingNeighbourOutcome outcome;
  for (auto _ : state) {
    outcome = velkor::ffi::testing::run_talking_neighbour({.secs = 7200, .talk_every_secs = 5, .slice_secs = 3600});
  }
  state.counters["pushes_hour_1"] = static_cast<double>(outcome.pushes_per_slice.at(0));
  state.counters["pushes_hour_2"] = static_cast<double>(outcome.pushes_per_slice.at(1));
  state.counters["push_fragments"] = static_cast<double>(outcome.push_fragments);
  state.counters["texts_received"] = static_cast<double>(outcome.texts_received);
}

BENCHMARK(BM_PushesToATalkingNeighbour)->Iterations(1)->Unit(benchmark::kSecond);

// Arg: 0 epoch raised, 1 sealed sender data changed, 2 sealed content
// changed, 3 the newest frame replayed, 4 the first frame replayed.
void BM_RekeysUnderForgedFrames(benchmark::State& state) {
  constexpr Forgery kForgeries[] = {Forgery::EpochRaised, Forgery::SenderDataChanged, Forgery::CiphertextChanged,
                                    Forgery::NewestReplayed, Forgery::OldestReplayed};
  const Forgery forgery = kForgeries[state.range(0)];
  velkor::ffi::testing::ForgedFramesOutcome outcome;
  for (auto _ : state) outcome = velkor::ffi::testing::run_forged_frames({.forgery = forgery});
  state.counters["rekeys_hour_1"] = static_cast<double>(outcome.rekeys_per_slice.at(0));
  state.counters["rekeys_hour_2"] = static_cast<double>(outcome.rekeys_per_slice.at(1));
  state.counters["forged"] = static_cast<double>(outcome.forged_frames);
  state.counters["texts_sent"] = static_cast<double>(outcome.texts_sent);
  state.counters["texts_received"] = static_cast<double>(outcome.texts_received);
}

BENCHMARK(BM_RekeysUnderForgedFrames)->DenseRange(0, 4)->ArgName("forgery")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
