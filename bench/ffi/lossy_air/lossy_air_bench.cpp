// Two and eight devices in one BLE neighbourhood with encryption required,
// each sending 20 texts to every other over an air that loses 0, 5, 10 or
// 20 % of the frames (one seeded run each), in order or shuffled within
// each round (disorder 1), or shuffled with a tenth of the frames held back
// and a tenth handed over twice (disorder 2); two devices at 20 % over
// many seeds; two or eight at 20 % over many seeds, each run until every
// sender heard each verdict; and plain texts to a peer out of direct reach
// over a line of three. The counters are the figures:
// texts delivered of those sent, the simulated seconds to the last verdict
// and the BLE frames carried per delivered text; the time is the CPU the
// engines spent on the whole run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_mesh.h"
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

// Two devices at 20 % loss over 60 seeds, 20 texts each way, at most 15
// simulated minutes, with the 185-byte default frames or 512-byte ones (a
// key package is 14 or 5 frames): the runs in which every text was
// received, those that ended without a session, and the simulated seconds
// to the last verdict (mean over the runs in which every text got one, and
// the longest).
void BM_LossyPairOverSeeds(benchmark::State& state) {
  constexpr std::uint32_t kSeeds = 60;
  const auto mtu = static_cast<std::uint32_t>(state.range(0));
  std::size_t all_delivered = 0;
  std::size_t without_session = 0;
  double verdict_secs_sum = 0.0;
  std::size_t verdict_runs = 0;
  double verdict_secs_max = 0.0;
  for (auto _ : state) {
    all_delivered = without_session = verdict_runs = 0;
    verdict_secs_sum = verdict_secs_max = 0.0;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      const NeighbourhoodOutcome outcome = run_lossy_neighbourhood(
          {.devices = 2,
           .texts_per_peer = 20,
           .loss = 0.20,
           .mtu = mtu == 185 ? std::nullopt : std::optional<std::uint32_t>(mtu),
           .seed = seed,
           .limit_secs = 900});
      if (outcome.received == 40) ++all_delivered;
      if (outcome.sessions == 0) ++without_session;
      if (outcome.without_verdict == 0) {
        ++verdict_runs;
        verdict_secs_sum += outcome.last_verdict_secs;
        verdict_secs_max = std::max(verdict_secs_max, outcome.last_verdict_secs);
      }
    }
  }
  state.counters["all_delivered"] = static_cast<double>(all_delivered);
  state.counters["no_session"] = static_cast<double>(without_session);
  state.counters["verdict_mean_s"] = verdict_runs == 0 ? 0.0 : verdict_secs_sum / static_cast<double>(verdict_runs);
  state.counters["verdict_max_s"] = verdict_secs_max;
}

BENCHMARK(BM_LossyPairOverSeeds)->Arg(185)->Arg(512)->ArgName("mtu")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Two or eight devices, 20 texts each way between every pair, a fifth of
// the frames lost (in order, or disordered as in disorder 2 above), each
// run until every sender heard how each of its texts went: texts whose
// sender heard `message_failed` although their recipient had them, texts
// failed that their recipient never got, and texts without a verdict at
// their sender after 1,800 simulated seconds (the retry schedule ends some
// 1,240 s after a send), summed over the runs (seeds 1 to `runs`), and the
// median, least and most over the runs of the simulated time of a run's
// last verdict; the hosts in the JSON forms or with the compact forms
// switched on.
void BM_LossyVerdictsOverSeeds(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const auto mtu = static_cast<std::uint32_t>(state.range(1));
  const bool disordered = state.range(2) != 0;
  const bool compact = state.range(3) != 0;
  const auto runs = static_cast<std::uint32_t>(state.range(4));
  std::size_t sent = 0;
  std::size_t failed_but_received = 0;
  std::size_t lost = 0;
  std::size_t without_verdict = 0;
  std::vector<double> last_verdict_secs;
  for (auto _ : state) {
    sent = failed_but_received = lost = without_verdict = 0;
    last_verdict_secs.clear();
    for (std::uint32_t seed = 1; seed <= runs; ++seed) {
      const NeighbourhoodOutcome outcome = run_lossy_neighbourhood(
          {.devices = devices,
           .texts_per_peer = 20,
           .loss = 0.20,
           .mtu = mtu == 185 ? std::nullopt : std::optional<std::uint32_t>(mtu),
           .shuffle = disordered,
           .hold_back = disordered ? 0.10 : 0.0,
           .duplicate = disordered ? 0.10 : 0.0,
           .compact_forms = compact,
           .sender_verdicts = true,
           .seed = seed,
           .limit_secs = 1800});
      sent += outcome.sent;
      failed_but_received += outcome.failed_but_received;
      lost += outcome.failed - outcome.failed_but_received;
      // Never taken, or taken and not judged.
      without_verdict += devices * (devices - 1) * 20 - outcome.delivered - outcome.failed;
      last_verdict_secs.push_back(outcome.last_sender_verdict_secs);
    }
  }
  std::ranges::sort(last_verdict_secs);
  const std::size_t middle = last_verdict_secs.size() / 2;
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["failed_received"] = static_cast<double>(failed_but_received);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["no_verdict"] = static_cast<double>(without_verdict);
  state.counters["verdict_median_s"] = last_verdict_secs.size() % 2 == 1
                                          ? last_verdict_secs[middle]
                                          : (last_verdict_secs[middle - 1] + last_verdict_secs[middle]) / 2.0;
  state.counters["verdict_min_s"] = last_verdict_secs.front();
  state.counters["verdict_max_s"] = last_verdict_secs.back();
}

BENCHMARK(BM_LossyVerdictsOverSeeds)
    ->ArgNames({"devices", "mtu", "disorder", "compact", "runs"})
    ->Args({2, 185, 0, 0, 100})
    ->Args({2, 185, 0, 0, 500})
    ->Args({2, 185, 0, 1, 100})
    ->Args({2, 512, 0, 1, 100})
    ->Args({2, 185, 2, 1, 100})
    ->Args({8, 185, 0, 0, 15})
    ->Args({8, 185, 0, 1, 15})
    ->Args({8, 512, 0, 1, 15})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

namespace {

using velkor::ffi::testing::CarriedFrame;
using velkor::ffi::testing::event_type_of;
using velkor::ffi::testing::HostMesh;
using velkor::ffi::testing::HostNode;
using velkor::ffi::testing::kBleOnly;

// How A's texts to C went over the line of three.
struct LineOutcome {
  std::size_t sent = 0;
  std::size_t received = 0;    // texts C's host got
  std::size_t duplicates = 0;  // further copies of them
  std::size_t without_verdict = 0;
  std::size_t failed = 0;
  std::size_t delivered = 0;
  double last_arrival_secs = 0.0;  // from the first send to the last text's first arrival
  std::size_t frames_across = 0;   // BLE frames A or C addressed to the other
};

LineOutcome run_line_of_three(double loss, std::uint32_t seed) {
  constexpr int kSendSecs = 120;
  constexpr int kRunSecs = 1500;
  HostMesh mesh;
  mesh.seed_message_ids(seed);
  HostNode& a = mesh.add_node("a", kBleOnly);
  HostNode& b = mesh.add_node("b", kBleOnly);
  HostNode& c = mesh.add_node("c", kBleOnly);
  mesh.link_ble(a.user_id, b.user_id);
  mesh.link_ble(b.user_id, c.user_id);
  mesh.set_loss(loss, seed);
  LineOutcome outcome;
  // A and C never hear each other: never linked, they should address
  // nothing to each other, and the air carries nothing between them.
  const auto across = [&](const CarriedFrame& frame) {
    return (frame.from == a.user_id && frame.to == c.user_id) || (frame.from == c.user_id && frame.to == a.user_id);
  };
  mesh.set_watch([&](const CarriedFrame& frame) { outcome.frames_across += across(frame) ? 1 : 0; });
  mesh.set_drop(across);

  struct Text {
    std::string id;
    std::size_t arrivals = 0;
    bool delivered = false;
    bool failed = false;
  };
  std::vector<Text> texts;
  const auto text_named = [&](const std::string& event) -> Text* {
    for (Text& text : texts) {
      if (event.find(text.id) != std::string::npos) return &text;
    }
    return nullptr;
  };
  const std::int64_t start_ms = mesh.clock().now_unix_millis();
  const auto take_events = [&] {
    for (const std::string& event : c.events->events()) {
      Text* text = event_type_of(event) == "message_received" ? text_named(event) : nullptr;
      if (text != nullptr && text->arrivals++ == 0) {
        outcome.last_arrival_secs = static_cast<double>(mesh.clock().now_unix_millis() - start_ms) / 1000.0;
      }
    }
    for (const std::string& event : a.events->events()) {
      const std::string type = event_type_of(event);
      if (type != "message_delivered" && type != "message_failed") continue;
      if (Text* text = text_named(event)) (type == "message_delivered" ? text->delivered : text->failed) = true;
    }
    c.events->clear();
    a.events->clear();
  };
  int second = 0;
  mesh.run_hosts(
      {&a, &b, &c},
      [&] {
        take_events();
        if (second++ < kSendSecs) {
          const std::string content = "line text " + std::to_string(texts.size());
          auto id = a.api->send_message(c.user_id, content, velkor::core::MessagePriority::Medium, std::nullopt);
          if (id) texts.push_back({.id = std::move(*id)});
        }
        return false;
      },
      kRunSecs);
  take_events();

  outcome.sent = texts.size();
  for (const Text& text : texts) {
    if (text.arrivals > 0) ++outcome.received;
    if (text.arrivals > 1) outcome.duplicates += text.arrivals - 1;
    if (!text.delivered && !text.failed) ++outcome.without_verdict;
    if (text.failed) ++outcome.failed;
    if (text.delivered) ++outcome.delivered;
  }
  return outcome;
}

// A line of three devices on BLE alone, plain, 185-byte frames: A and B in
// range, B and C in range, A and C never, over an air that loses
// `loss_pct` % of the frames (seeded by `seed`, as are the message ids). A
// sends C one text a second for 120 s; the hosts run until 1,500 simulated
// seconds after the first send. The counters: texts A's engine took, texts
// C's host got (each once) and the further copies it got, texts without a
// verdict at A then (neither `message_delivered` nor `message_failed`),
// texts failed and delivered, the seconds from the first send to the last
// text's first arrival, and the BLE frames A or C addressed to the other
// (the air drops them). The time is the CPU of the whole run.
void BM_LineOfThree(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const auto seed = static_cast<std::uint32_t>(state.range(1));
  LineOutcome outcome;
  for (auto _ : state) outcome = run_line_of_three(loss, seed);
  state.counters["sent"] = static_cast<double>(outcome.sent);
  state.counters["received"] = static_cast<double>(outcome.received);
  state.counters["duplicates"] = static_cast<double>(outcome.duplicates);
  state.counters["no_verdict"] = static_cast<double>(outcome.without_verdict);
  state.counters["failed"] = static_cast<double>(outcome.failed);
  state.counters["delivered"] = static_cast<double>(outcome.delivered);
  state.counters["last_arrival_s"] = outcome.last_arrival_secs;
  state.counters["frames_a_c"] = static_cast<double>(outcome.frames_across);
}

BENCHMARK(BM_LineOfThree)
    ->ArgNames({"loss_pct", "seed"})
    ->Args({0, 1})
    ->Args({20, 1})
    ->Args({20, 2})
    ->Args({20, 3})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
