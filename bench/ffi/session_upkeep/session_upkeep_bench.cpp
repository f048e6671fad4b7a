// Hours of simulated host life around one-to-one sessions, one run each.
// The counters are the figures: the key-package pushes (and their BLE
// fragments) a sealing engine makes in each of two hours to a neighbour
// that talks every 5 s and never answers (its engine runs without
// encryption); and the re-keys of a confirmed session in each of two hours
// while someone in range hands one side two forged or replayed frames in
// its peer's name every 30 s, with the texts the two send each other
// meanwhile; and how long a genuine repair behind such frames waits. The
// time is the CPU the engines spent on the whole run. And the cost of a
// received frame beside a neighbour whose session is pending.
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

// The forger (raising the epoch) for 65 minutes, then the side in whose
// name it forged is put back over a copy of its stores taken `back` of its
// texts earlier; with `on` the forger goes on. The two text each other a
// minute for 65 minutes after the restore (130 texts), then 15 minutes
// pass. The counters: the seconds from the restore until a text the
// restored side sent after it first reached its peer, the re-keys its peer
// made after the restore, and the texts of the whole run that ended
// message_failed.
void BM_RepairBehindForgedFrames(benchmark::State& state) {
  const velkor::ffi::testing::RepairBehindForgerRun run{.forge_secs = 3900,
                                                        .copy_texts_back = static_cast<std::uint64_t>(state.range(0)),
                                                        .forger_goes_on = state.range(1) != 0,
                                                        .watch_secs = 3900,
                                                        .quiet_secs = 900};
  velkor::ffi::testing::RepairBehindForgerOutcome outcome;
  for (auto _ : state) outcome = velkor::ffi::testing::run_repair_behind_forger(run);
  state.counters["repaired_after_s"] =
      outcome.repaired_after_secs ? static_cast<double>(*outcome.repaired_after_secs) : -1.0;
  state.counters["rekeys_after"] = static_cast<double>(outcome.rekeys_after_restore);
  state.counters["texts_after"] = static_cast<double>(outcome.texts_sent_after_restore);
  state.counters["received_after"] = static_cast<double>(outcome.texts_received_after_restore);
  state.counters["texts_failed"] = static_cast<double>(outcome.texts_failed);
}

BENCHMARK(BM_RepairBehindForgedFrames)
    ->ArgsProduct({{40, 200}, {0, 1}})
    ->ArgNames({"back", "on"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One frame (an acknowledgement of nothing it sent, from a neighbour) handed
// to an engine over the built-in file stores whose session with another
// neighbour is pending while its key-package push to him is due: the
// receive, with the neighbours' re-push check it runs.
void BM_FrameBesideAPendingNeighbour(benchmark::State& state) {
  velkor::ffi::testing::PendingNeighbour pending(std::nullopt);
  for (auto _ : state) pending.hand_frame();
}

BENCHMARK(BM_FrameBesideAPendingNeighbour)->Unit(benchmark::kMicrosecond);

}  // namespace
