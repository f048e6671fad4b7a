// The tick's retry pass: one idle tick of a busy engine (500 outbox
// messages awaiting their acknowledgement and 500 queued retries not yet
// due, on a clock that does not move, so every duty finds nothing to do),
// and one tick that resends a due retry of a sealed message, once with its
// stored frame and once sealed anew.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine/bench_session.h"
#include "engine/velkor.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "transport/transport.h"
#include "transport/transport_manager.h"
#include "protocol/drop_link.h"
#include "protocol/engine_bench_config.h"

namespace velkor::engine {
namespace {

void BM_IdleTickWithBusyOutboxAndRetryQueue(benchmark::State& state) {
  EngineConfig config = engine_bench_config("alice-device-7f3a");
  config.protocol.enable_internet = true;
  auto clock = std::make_shared<platform::time::ManualClock>();
  auto made = Velkor::create(config, clock);
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  Velkor& engine = **made;
  engine.on_event([](ProtocolEvent) {});
  engine.transport_manager().register_transport(protocol::TransportType::Internet, std::make_shared<DropLink>());
  if (!engine.start()) {
    state.SkipWithError("start failed");
    return;
  }
  for (int i = 0; i < 500; ++i) {
    if (!engine.send_internal_message("bob-" + std::to_string(i % 50), "__PRESENCE__{}", std::nullopt)) {
      state.SkipWithError("send failed");
      return;
    }
    auto queued = engine.build_control_message("carol-" + std::to_string(i % 50), "later", std::nullopt, std::nullopt,
                                               std::nullopt);
    if (!queued || !engine.retry_queue().enqueue(*queued, 1, 3'600'000)) {
      state.SkipWithError("enqueue failed");
      return;
    }
  }
  if (engine.outbox().size() != 500 || engine.ack_manager().size() != 500 || engine.retry_queue().size() != 500) {
    state.SkipWithError("unexpected set-up");
    return;
  }
  for (auto _ : state) {
    auto ticked = engine.process();
    benchmark::DoNotOptimize(ticked);
  }
}
BENCHMARK(BM_IdleTickWithBusyOutboxAndRetryQueue);

// A link that takes every frame and keeps the bytes it took last for each
// message, so that a resend that kept its stored frame can be told from
// one sealed anew.
class KeepingLink final : public transport::Transport {
 public:
  protocol::TransportType transport_type() const override { return protocol::TransportType::Internet; }
  transport::TransportStatus status() const override { return transport::TransportStatus::Available; }
  transport::TransportMetrics metrics() const override { return {}; }
  transport::TransportResult<void> send(const core::Message& message) override {
    ++taken_;
    last_taken_ = message.id.to_string();
    last_frames_[last_taken_] = message.content;
    return {};
  }
  std::vector<transport::ConnectedPeer> connected_peers() const override { return {}; }
  transport::TransportResult<std::optional<core::Message>> receive() override { return std::nullopt; }
  transport::TransportResult<void> stop() override { return {}; }
  void set_status(transport::TransportStatus) override {}

  std::uint64_t taken() const { return taken_; }
  const std::string& last_taken() const { return last_taken_; }
  std::string last_frame(const std::string& message_id) const {
    const auto found = last_frames_.find(message_id);
    return found == last_frames_.end() ? std::string() : found->second;
  }
  void forget(const std::string& message_id) { last_frames_.erase(message_id); }

 private:
  std::uint64_t taken_ = 0;
  std::string last_taken_;
  std::map<std::string, std::string> last_frames_;
};

// What Alice's engine told of her messages' retries and failures.
struct RetryEvents {
  std::map<std::string, std::int64_t> retry_at_ms;  // by message id, of the latest `message_retrying`
  std::set<std::string> failed;
};

// Alice with a confirmed session to Bob over a link that never answers:
// each message is sent once, its acknowledgement wait runs out, its retry
// comes due and is resent, and the message fails at the next wait (at most
// two attempts), so no message outlives its own iteration. The scene moves
// the clock and ticks as a host would; it reaches into no queue.
class ResendScene {
 public:
  static constexpr std::uint64_t kMaxSimulatedSecs = 3'600;

  // "" when set up, else what stopped it.
  std::string start() {
    EngineConfig alice_config = engine_bench_config("alice");
    alice_config.protocol.enable_internet = true;
    alice_config.protocol.retry.max_retries = 2;
    EngineConfig bob_config = engine_bench_config("bob");
    bob_config.protocol.enable_internet = true;
    alice_ = mls_bench_engine(std::move(alice_config), clock_);
    bob_ = mls_bench_engine(std::move(bob_config), clock_);
    if (std::string failed = confirm_session(alice_, bob_); !failed.empty()) return failed;
    alice_->on_event([events = events_](ProtocolEvent event) {
      if (const auto* retrying = event.get_if<ProtocolEvent::MessageRetrying>()) {
        events->retry_at_ms[retrying->message_id] = retrying->next_retry_at;
      } else if (const auto* failed = event.get_if<ProtocolEvent::MessageFailed>()) {
        events->failed.insert(failed->message_id);
      }
    });
    alice_->transport_manager().register_transport(protocol::TransportType::Internet, link_);
    if (!alice_->start()) return "start failed";
    return "";
  }

  // The id of a sealed 200-byte text to Bob the link took; "" and `error`
  // when it was not.
  std::string send(std::string& error) {
    const std::uint64_t before = link_->taken();
    auto id = alice_->send_message_core(bob_->local_user_id(), std::string(200, 'x'), {});
    if (!id) {
      error = id.error().display();
      return "";
    }
    if (link_->taken() != before + 1) {
      error = "the link did not take the first send";
      return "";
    }
    return id->to_string();
  }

  // Ticks a second at a time until the message's acknowledgement wait has
  // run out and its retry is scheduled, then moves the clock to when the
  // retry is due. False when no retry came.
  bool await_retry(const std::string& id) {
    events_->retry_at_ms.erase(id);
    for (std::uint64_t secs = 0; secs < kMaxSimulatedSecs && !events_->retry_at_ms.contains(id); ++secs) {
      clock_->advance_secs(1);
      if (!alice_->process()) return false;
    }
    const auto due = events_->retry_at_ms.find(id);
    if (due == events_->retry_at_ms.end()) return false;
    const std::int64_t wait_ms = due->second - clock_->now_unix_millis();
    if (wait_ms > 0) clock_->advance_millis(static_cast<std::uint64_t>(wait_ms));
    return true;
  }

  // Ticks a second at a time until every message of `ids` has failed.
  bool retire(const std::vector<std::string>& ids) {
    const auto all_failed = [&] {
      return std::ranges::all_of(ids, [&](const std::string& id) { return events_->failed.contains(id); });
    };
    for (std::uint64_t secs = 0; secs < kMaxSimulatedSecs && !all_failed(); ++secs) {
      clock_->advance_secs(1);
      if (!alice_->process()) return false;
    }
    if (!all_failed()) return false;
    for (const std::string& id : ids) {
      events_->failed.erase(id);
      events_->retry_at_ms.erase(id);
      link_->forget(id);
    }
    return true;
  }

  Velkor& alice() { return *alice_; }
  const KeepingLink& link() const { return *link_; }

 private:
  std::shared_ptr<platform::time::ManualClock> clock_ = std::make_shared<platform::time::ManualClock>();
  std::unique_ptr<Velkor> alice_;
  std::unique_ptr<Velkor> bob_;
  std::shared_ptr<KeepingLink> link_ = std::make_shared<KeepingLink>();
  std::shared_ptr<RetryEvents> events_ = std::make_shared<RetryEvents>();
};

// Bob keeps the keys of 32 frames behind the newest he opened (the
// session's out-of-order window): a stored frame with 32 later frames
// released after it still opens there, one with 33 does not.
constexpr std::int64_t kLaterFramesWithinTheWindow = 32;
constexpr std::int64_t kLaterFramesPastTheWindow = 33;
// Each iteration also sends and retires the later frames outside the timed
// region (some milliseconds): a fixed count keeps `make bench` short.
constexpr benchmark::IterationCount kResends = 300;

// One tick that resends a due retry of a sealed 200-byte text, the only
// work due in it. The later frames are sent once the message's retry is
// scheduled, so their own retries come due after the timed tick. Within the
// window the stored frame goes out unchanged; past it Bob could no longer
// open it and the tick seals the text anew (one encryption). Each
// iteration checks what the link took in that tick.
void BM_TickResendingADueSealedRetry(benchmark::State& state) {
  const auto later_frames = static_cast<std::size_t>(state.range(0));
  const bool sealed_anew = state.range(0) > kLaterFramesWithinTheWindow;
  ResendScene scene;
  if (const std::string failed = scene.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    const std::string id = scene.send(error);
    std::vector<std::string> sent{id};
    if (error.empty() && !scene.await_retry(id)) error = "no retry of the message was scheduled";
    for (std::size_t i = 0; error.empty() && i < later_frames; ++i) sent.push_back(scene.send(error));
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    const std::string stored = scene.link().last_frame(id);
    const std::uint64_t taken_before = scene.link().taken();
    state.ResumeTiming();

    auto ticked = scene.alice().process();
    benchmark::DoNotOptimize(ticked);

    state.PauseTiming();
    if (!ticked) {
      state.SkipWithError(ticked.error().display().c_str());
      break;
    }
    const bool resent_alone = scene.link().taken() == taken_before + 1 && scene.link().last_taken() == id;
    const bool kept_its_bytes = scene.link().last_frame(id) == stored;
    if (!resent_alone || kept_its_bytes == sealed_anew) {
      state.SkipWithError(sealed_anew ? "the tick did not resend the message alone, sealed anew"
                                      : "the tick did not resend the message alone, its stored frame unchanged");
      break;
    }
    if (!scene.retire(sent)) {
      state.SkipWithError("the messages did not fail after their last attempt");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TickResendingADueSealedRetry)
    ->ArgName("later_frames")
    ->Arg(kLaterFramesWithinTheWindow)
    ->Arg(kLaterFramesPastTheWindow)
    ->Iterations(kResends)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::engine
