// Telemetry end to end in one process: an engine whose pipe posts over
// real TLS to a server on 127.0.0.1 — the batch as body, the same batch
// again after a retryable answer, and a stop during a stalled upload.
#include <gtest/gtest.h>

#include "engine/fixtures.h"
#include "telemetry/http_uploader.h"
#include "telemetry/loopback_https_server.h"
#include "telemetry/pipe_handle.h"
#include "telemetry/telemetry_pipe.h"
#include "telemetry/wire_batch.h"
#include "telemetry/worker_threads.h"

namespace velkor::engine::testing {
namespace {

using telemetry::testing::LoopbackHttpsServer;
using telemetry::testing::ScriptedAnswer;

// Upper limit for each blocking flush. The checks after a flush read what the server received, so
// a flush that does not finish in time has to end the test.
constexpr auto kServerWait = std::chrono::seconds(10);

// The server takes its answers from a script fixed at construction. Since TEST_F
// default-constructs its fixture, a test that needs another script uses a derived fixture that
// passes its own list.
struct TelemetryHttpsTest : ::testing::Test {
  explicit TelemetryHttpsTest(std::vector<ScriptedAnswer> answers = {ScriptedAnswer::status(200)})
      : server(std::move(answers)) {}

  // Enables telemetry aimed at the server and selects two events.
  std::shared_ptr<telemetry::TelemetryPipeHandle> enable_with_events() {
    Velkor& engine = *fixture.engine;
    // Set before telemetry is enabled, so the pipe that enabling creates already has the loopback
    // server as its target.
    engine.set_telemetry_upload_endpoint([this] {
      telemetry::HttpUploaderOptions options;
      options.ca_file = server.ca_file();
      return telemetry::UploadEndpoint{telemetry::make_http_uploader(options), server.url()};
    });
    protocol::TelemetrySettings settings;
    settings.api_key = "key";
    settings.app_id = "app";
    EXPECT_TRUE(engine.enable_telemetry_core(settings, telemetry::TelemetryOs::Linux, 6, 0).has_value());
    // These two events are what the tests count: 2 in the batch body and 2 in events_sent.
    engine.emit_event(ProtocolEvent(ProtocolEvent::RelayDemoted{.reason = "battery"}));
    engine.emit_event(ProtocolEvent(ProtocolEvent::RelayPromoted{}));
    return engine.telemetry_handle();
  }
  static std::string idempotency_key(const telemetry::testing::ReceivedRequest& request) {
    for (const std::string& header : request.headers) {
      // The prefix is 17 characters long including the space after the colon, so substr(17) starts
      // at the value. The match is case-sensitive, and a request without the header yields an
      // empty string.
      if (header.starts_with("Idempotency-Key: ")) return header.substr(17);
    }
    return {};
  }

  // Declared before the engine fixture and therefore destroyed after it: the endpoint lambda
  // reaches the server through this, so the engine has to go first.
  LoopbackHttpsServer server;
  EngineFixture fixture;
};

TEST_F(TelemetryHttpsTest, SelectedEventsArriveAsOneBatch) {
  const auto handle = enable_with_events();
  ASSERT_TRUE(handle->flush_blocking(kServerWait));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].request_line, "POST /v1/events HTTP/1.1");
  const auto batch = telemetry::read_batch(requests[0].body);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->events.size(), 2U);
  EXPECT_EQ(idempotency_key(requests[0]), batch->batch_id.to_string());
  const telemetry::TelemetryStats stats = handle->pipe()->stats();
  EXPECT_EQ(stats.events_sent, 2U);
  // Exact equality works because this test does not advance the fixture's clock.
  EXPECT_EQ(stats.last_success_ms, fixture.clock->now_unix_millis());
}

struct TelemetryHttpsRetryTest : TelemetryHttpsTest {
  TelemetryHttpsRetryTest() : TelemetryHttpsTest({ScriptedAnswer::status(503), ScriptedAnswer::status(200)}) {}
};

TEST_F(TelemetryHttpsRetryTest, ARetriedBatchKeepsItsIdempotencyKey) {
  const auto handle = enable_with_events();
  ASSERT_TRUE(handle->flush_blocking(kServerWait));
  // flush_blocking returned true although the server answered 503: its result says that the flush
  // finished, not that the batch was accepted. The refusal shows in last_error.
  EXPECT_EQ(handle->pipe()->stats().last_error, "ingest responded 503");
  ASSERT_TRUE(handle->flush_blocking(kServerWait));
  EXPECT_EQ(server.requests().size(), 1U);  // waiting out the delay
  // The retry delay runs on the fixture's clock, so moving it 2 s ahead makes the batch due
  // without sleeping.
  fixture.clock->advance_millis(2'000);
  ASSERT_TRUE(handle->flush_blocking(kServerWait));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(idempotency_key(requests[1]), idempotency_key(requests[0]));
  EXPECT_EQ(requests[1].body, requests[0].body);
  // 2 and not 4: the refused attempt does not count as sent.
  EXPECT_EQ(handle->pipe()->stats().events_sent, 2U);
}

struct TelemetryHttpsStallTest : TelemetryHttpsTest {
  TelemetryHttpsStallTest() : TelemetryHttpsTest({ScriptedAnswer::stalled(), ScriptedAnswer::status(200)}) {}
};

TEST_F(TelemetryHttpsStallTest, AStopCutsAStalledUploadAndTheFinalFlushSendsIt) {
  // Taken before telemetry is enabled, so the comparison after shutdown also holds if other
  // workers were already running.
  const std::size_t workers = telemetry::testing::telemetry_workers_running();
  const auto handle = enable_with_events();
  // A blocking flush would wait on the stalled answer; this one lets the test go on to the stop.
  handle->pipe()->request_flush();
  ASSERT_TRUE(server.wait_for_requests(1));  // the upload is stalled in the server
  const auto detached = fixture.engine->detach_telemetry();
  detached->shutdown(std::chrono::seconds(3));
  // Ended within the budget: shutdown joined it.
  EXPECT_EQ(telemetry::testing::telemetry_workers_running(), workers);
  // The first request is the stalled one, the second comes from the final flush during shutdown
  // and gets the scripted 200.
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(server.requests()[1].body, server.requests()[0].body);
  EXPECT_EQ(handle->pipe()->stats().events_sent, 2U);
}

}  // namespace
}  // namespace velkor::engine::testing
