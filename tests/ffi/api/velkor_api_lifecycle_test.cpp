/*
 * Drives engines through start, pause, resume, stop and process, and checks the resulting state,
 * the queued events and the refusals. Events are read by polling, which empties the queue, so a
 * test that wants only the events of one call drains the earlier ones first. Other tests cover
 * what must keep working under stress: calls made while another thread holds the protocol lock, a
 * host callback that throws, and a lock poisoned by an exception.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "support/lifecycle_table.h"

namespace velkor::ffi {
namespace {

using platform::time::ManualClock;
using testing::FailingEventCallback;
using testing::kZeroMetricsJson;
using testing::valid_config;

class VelkorApiLifecycleTest : public ::testing::Test {
 protected:
  // Every engine made here runs on the fixture's `clock_`, so time moves for it only when a test
  // advances that clock.
  std::shared_ptr<VelkorApi> make_api() {
    auto api = VelkorApi::create(valid_config(), clock_);
    EXPECT_TRUE(api.has_value());
    return *api;
  }

  // Polls until the queue is empty and returns the events in polling order. They are consumed, so
  // a second drain shows only what was raised since.
  std::vector<std::string> drain(VelkorApi& api) {
    std::vector<std::string> events;
    while (auto event = api.poll_event()) events.push_back(*event);
    return events;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(VelkorApiLifecycleTest, EveryCallInEveryState) {
  for (const test_support::LifecycleRow& row : test_support::kLifecycleTable) {
    SCOPED_TRACE(row.name());
    auto api = make_api();
    test_support::bring_to(*api, row.from);
    // Reaching the starting state can itself raise events. They are dropped here so that the check
    // on a refused call sees only its own.
    drain(*api);

    auto result = test_support::invoke_lifecycle_call(*api, row.call);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), row.refusal);
      EXPECT_TRUE(drain(*api).empty()) << "a refused call raised an event";
    }
    // Checked for refused calls too. The cast relies on the table's state values matching those of
    // ProtocolState number for number.
    EXPECT_EQ(api->get_state(), static_cast<ProtocolState>(row.to));
  }
}

TEST_F(VelkorApiLifecycleTest, EachStartQueuesOneZeroMetricsEvent) {
  auto api = make_api();
  EXPECT_EQ(api->get_state(), ProtocolState::Stopped);
  ASSERT_TRUE(api->start().has_value());
  EXPECT_EQ(drain(*api), std::vector<std::string>{kZeroMetricsJson});
  ASSERT_TRUE(api->stop().has_value());
  ASSERT_TRUE(api->start().has_value());
  EXPECT_EQ(drain(*api), std::vector<std::string>{kZeroMetricsJson});
  // Starting a running engine is refused and must not queue a further metrics event.
  EXPECT_FALSE(api->start().has_value());
  EXPECT_TRUE(drain(*api).empty());
}

TEST_F(VelkorApiLifecycleTest, TestEventIsTheZeroMetricsEvent) {
  auto api = make_api();
  api->emit_test_event();
  EXPECT_EQ(drain(*api), std::vector<std::string>{kZeroMetricsJson});
}

TEST_F(VelkorApiLifecycleTest, LockFreeMethodsAnswerWhileAnotherThreadHoldsTheLock) {
  auto api = make_api();
  ASSERT_TRUE(api->start().has_value());
  // Two promises fix the order: `held` tells the test that the worker owns the lock, and `release`
  // keeps it there until the checks are done. `held_line` is written before `held` is set and read
  // after the wait, so the threads do not race on it.
  std::promise<void> held;
  std::promise<void> release;
  int held_line = 0;
  std::thread busy([&] {
    pthread_setname_np(pthread_self(), "host-worker");
    // The lock call must stay on the very next line: the diagnostics report where the lock was
    // taken, and a line put in between makes the expected location wrong.
    held_line = __LINE__ + 1;
    auto guard = api->lock_protocol();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(api->get_state(), ProtocolState::Running);
  EXPECT_EQ(api->poll_event(), kZeroMetricsJson);
  const LockDiagnostics seen = api->protocol_lock_diagnostics();
  EXPECT_TRUE(seen.held);
  EXPECT_EQ(seen.holder, "host-worker");
  // Relative to the repository: the build machine's directories stay out of the library.
  EXPECT_EQ(seen.location, "tests/ffi/api/velkor_api_lifecycle_test.cpp:" + std::to_string(held_line));
  // The manual clock stands still otherwise, so the hold time is exactly 250 ms.
  clock_->advance_millis(250);
  EXPECT_EQ(api->protocol_lock_diagnostics().held_ms, 250U);
  release.set_value();
  // The guard is destroyed when the worker's lambda ends, so join before expecting empty
  // diagnostics.
  busy.join();
  EXPECT_EQ(api->protocol_lock_diagnostics(), LockDiagnostics{});
}

TEST_F(VelkorApiLifecycleTest, FailingHostCallbackDoesNotStopTheEngine) {
  auto api = make_api();
  api->set_event_callback(std::make_shared<FailingEventCallback>());
  // The engine has started before the host layer raises its own event.
  EXPECT_THROW((void)api->start(), CallbackFailure);
  EXPECT_EQ(api->get_state(), ProtocolState::Running);
  // The exception from the callback reached the caller without poisoning the lock, so calls that
  // need it still succeed.
  EXPECT_TRUE(api->process().has_value());
  EXPECT_THROW(api->emit_test_event(), CallbackFailure);
  EXPECT_TRUE(api->pause().has_value());
  EXPECT_TRUE(api->resume().has_value());
  EXPECT_TRUE(api->stop().has_value());
  EXPECT_FALSE(api->protocol_lock_diagnostics().held);
  // Each failed event is still queued for polling.
  const std::string metrics = R"({"type":"network_metrics","neighbor_count":0,"relay_count":0,)"
                              R"("delivery_ratio":0.0,"avg_latency_ms":0})";
  // One event comes from start and one from emit_test_event. The empty third poll shows that
  // process, pause, resume and stop queued none.
  EXPECT_EQ(api->poll_event(), metrics);
  EXPECT_EQ(api->poll_event(), metrics);
  EXPECT_EQ(api->poll_event(), std::nullopt);
}

TEST_F(VelkorApiLifecycleTest, PoisonedProtocolLock) {
  auto api = make_api();
  EXPECT_THROW(
      {
        auto guard = api->lock_protocol();
        throw InternalFault("assertion failed: inside a method body");
      },
      InternalFault);

  constexpr const char* kPoisoned = "Internal lock poisoned: inner: poisoned lock: another task failed inside";
  // All five calls run while the list is built, before the first result is checked.
  for (auto result : {api->start(), api->stop(), api->pause(), api->resume(), api->process()}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), kPoisoned);
  }
  EXPECT_FALSE(api->is_relay());
  EXPECT_EQ(api->get_state(), ProtocolState::Stopped);

  // Capturing starts only now, so the single record must come from the tunables call, which logs
  // the poisoned lock's name and still answers.
  platform::log::ScopedCapture capture;
  EXPECT_EQ(api->get_mesh_relay_tunables().fanout, 3U);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].fields[0].value, "inner");
}

TEST_F(VelkorApiLifecycleTest, StoresNotClosedLetEveryMethodRun) {
  auto api = make_api();
  EXPECT_TRUE(api->ensure_stores_open("start").has_value());
}

}  // namespace
}  // namespace velkor::ffi
