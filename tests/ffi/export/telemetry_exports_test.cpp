// The telemetry exports through libvelkor.so: the record's lift and
// validation, the calls without telemetry, and one worker thread from
// enable_telemetry until disable_telemetry or the engine's end.
#include <gtest/gtest.h>

#include <cstdlib>

#include "export_fixture.h"
#include "ffi/records/stats_records.h"
#include "ffi/records/telemetry_config_record.h"
#include "telemetry/worker_threads.h"

namespace velkor::ffi::testing {
namespace {

using velkor::telemetry::testing::telemetry_workers_running;

// The declared error for a setting that was read correctly but is not acceptable. Its message ends
// with the name of the field.
constexpr std::int32_t kTelemetryConfigInvalid = 25;

// Nothing in these tests may reach the network: an upload, were one tried,
// would go to a proxy on a closed local port.
[[maybe_unused]] const bool kNoNetwork = [] {
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The lambda runs while the variable is initialised, before any test starts, so the environment
  // is ready before an engine exists. The value itself means nothing. The no_proxy variables are
  // removed because an exemption inherited from the shell could bypass the proxy.
  return true;
}();

// The smallest change from the defaults that enable_telemetry accepts; rows alter one field of it
// at a time. The two strings are three characters long, and a byte offset in a later test depends
// on that.
TelemetryConfig usable_config() {
  TelemetryConfig config;
  config.api_key = "key";
  config.app_id = "app";
  config.os = TelemetryOs::Android;
  config.os_major = 14;
  return config;
}

// Hands the status back unchecked, because several callers expect a refusal. The config arrives as
// a buffer so that damaged bytes could be passed as easily as a good record.
CallStatus enable(Engine& engine, ByteBuffer config, AppState state = AppState::Foreground) {
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_enable_telemetry(engine.call(), config, lowered(state), &status);
  return status;
}

void disable(Engine& engine) {
  CallStatus status = fresh_status();
  bind_velkor_bind_fn_method_velkor_disable_telemetry(engine.call(), &status);
  EXPECT_EQ(status.code, 0);
}

// An absent value means that telemetry is not enabled, so the tests also use this to see whether a
// call took effect.
std::optional<TelemetryStats> stats(Engine& engine) {
  CallStatus status = fresh_status();
  return take_value<std::optional<TelemetryStats>>(
      bind_velkor_bind_fn_method_velkor_telemetry_stats(engine.call(), &status));
}

TEST(TelemetryExports, WithoutTelemetryEveryCallIsHarmless) {
  Engine engine;
  CallStatus status = fresh_status();
  // Returns 0 here because there is nothing to flush. With telemetry enabled the same call returns
  // 1, as the worker test shows.
  EXPECT_EQ(bind_velkor_bind_fn_method_velkor_flush_telemetry_blocking(engine.call(), 10'000, &status), 0);
  EXPECT_EQ(stats(engine), std::nullopt);
  EXPECT_EQ(take_value<std::optional<std::string>>(
                bind_velkor_bind_fn_method_velkor_telemetry_install_id(engine.call(), &status)),
            std::nullopt);
  bind_velkor_bind_fn_method_velkor_set_telemetry_enabled(engine.call(), 0, &status);
  bind_velkor_bind_fn_method_velkor_end_telemetry_session(engine.call(), &status);
  bind_velkor_bind_fn_method_velkor_flush_telemetry(engine.call(), &status);
  bind_velkor_bind_fn_method_velkor_notify_app_state(engine.call(), lowered(AppState::Background), &status);
  EXPECT_EQ(status.code, 0);
  // Disabling what was never enabled also succeeds, so a host may call it without tracking the
  // state.
  disable(engine);
}

TEST(TelemetryExports, SettingsAreCheckedBeforeAnythingStarts) {
  // The rows test both sides of the limits: 0 and 1'048'577 batch bytes are refused while 1 and
  // 1'048'576 pass, and 999 ms is refused while 1000 ms passes. The lambdas capture nothing, so
  // they convert to plain function pointers.
  const struct {
    const char* name;
    void (*change)(TelemetryConfig&);
    const char* refused;  // the field named, or null when accepted
  } rows[] = {
      {"empty api key", [](auto& c) { c.api_key = ""; }, "api_key"},
      {"line feed in app id", [](auto& c) { c.app_id = "a\nb"; }, "app_id"},
      {"empty app version", [](auto& c) { c.app_version = ""; }, "app_version"},
      {"0 batch bytes", [](auto& c) { c.max_batch_bytes = 0; }, "max_batch_bytes"},
      {"1048577 batch bytes", [](auto& c) { c.max_batch_bytes = 1'048'577; }, "max_batch_bytes"},
      {"1048576 batch bytes", [](auto& c) { c.max_batch_bytes = 1'048'576; }, nullptr},
      {"1 batch byte", [](auto& c) { c.max_batch_bytes = 1; }, nullptr},
      {"no buffered records", [](auto& c) { c.max_buffered_records = 0; }, "max_buffered_records"},
      {"999 ms", [](auto& c) { c.flush_interval_ms = 999; }, "flush_interval_ms"},
      {"1000 ms", [](auto& c) { c.flush_interval_ms = 1'000; }, nullptr},
  };
  Engine engine;
  for (const auto& row : rows) {
    TelemetryConfig config = usable_config();
    row.change(config);
    CallStatus status = enable(engine, lowered(config));
    // All rows share one engine. An accepted row must switch telemetry off again, or the next
    // refused row would still find statistics and fail.
    if (row.refused == nullptr) {
      EXPECT_EQ(status.code, 0) << row.name;
      EXPECT_TRUE(stats(engine).has_value()) << row.name;
      disable(engine);
      continue;
    }
    ASSERT_EQ(status.code, 1) << row.name;
    EXPECT_EQ(take_error(status.error_buf),
              (WireError{kTelemetryConfigInvalid, std::string("telemetry config invalid: ") + row.refused}))
        << row.name;
    EXPECT_EQ(stats(engine), std::nullopt) << row.name;
  }
}

TEST(TelemetryExports, BadArgumentsAreRefusedWhenLifted) {
  Bytes os_seven = lower_whole(usable_config());
  // Counting from zero, the two strings fill bytes 0 to 13, so the big-endian index occupies 14 to
  // 17 and byte 17 is its lowest.
  os_seven.at(17) = 7;  // after "key" and "app" (4 + 3 bytes each): the os index, written 1 to 6
  TelemetryConfig verbose = usable_config();
  verbose.mls_verbosity = MlsVerbosity::Detailed;
  Bytes verbosity_four = lower_whole(verbose);
  // The three absent fields take one byte each at the end, which makes the fourth byte from the
  // end the lowest one of the verbosity index.
  verbosity_four.at(verbosity_four.size() - 4) = 4;  // then three absent optional fields
  // The buffers are created with the table and handed over by the call, so each row can be run
  // only once.
  const struct {
    ByteBuffer config;
    ByteBuffer app_state;
    std::string message;
  } rows[] = {
      {library_buffer(os_seven), lowered(AppState::Foreground),
       "Failed to convert arg 'config':\nInvalid TelemetryOs enum value: 7"},
      {library_buffer(verbosity_four), lowered(AppState::Foreground),
       "Failed to convert arg 'config':\nInvalid MlsVerbosity enum value: 4"},
      {lowered(usable_config()), library_buffer(Bytes{0, 0, 0, 4}),
       "Failed to convert arg 'app_state':\nInvalid AppState enum value: 4"},
  };
  Engine engine;
  for (const auto& row : rows) {
    CallStatus status = fresh_status();
    bind_velkor_bind_fn_method_velkor_enable_telemetry(engine.call(), row.config, row.app_state, &status);
    // Bytes that cannot be read give status 2 and plain text naming the argument. A readable
    // record with a bad setting gives status 1 and a typed error.
    ASSERT_EQ(status.code, 2) << row.message;
    EXPECT_EQ(take_text(status.error_buf), row.message);
  }
  EXPECT_EQ(stats(engine), std::nullopt);
}

TEST(TelemetryExports, OneWorkerFromEnableToDisableOrTheEngineEnd) {
  // Taken as a baseline, so the checks compare differences and do not assume that no other worker
  // is running.
  const std::size_t before = telemetry_workers_running();
  {
    Engine engine;
    ASSERT_EQ(enable(engine, lowered(usable_config())).code, 0);
    // Exactly one worker above the baseline shows that the first has ended by the time the second
    // call returns. Starting in the background also prepares the change to the foreground below.
    ASSERT_EQ(enable(engine, lowered(usable_config()), AppState::Background).code, 0);  // replaces the first
    EXPECT_EQ(telemetry_workers_running(), before + 1);
    CallStatus status = fresh_status();
    EXPECT_EQ(bind_velkor_bind_fn_method_velkor_flush_telemetry_blocking(engine.call(), 10'000, &status), 1);
    const std::optional<TelemetryStats> running = stats(engine);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->session_id.size(), 36U);
    EXPECT_EQ(running->events_sent, 0U);

    bind_velkor_bind_fn_method_velkor_notify_app_state(engine.call(), lowered(AppState::Foreground), &status);
    EXPECT_NE(stats(engine)->session_id, running->session_id);  // back from the background: a new session
    disable(engine);
    EXPECT_EQ(telemetry_workers_running(), before);
    EXPECT_EQ(stats(engine), std::nullopt);

    // Enabled again and deliberately left on: leaving the scope destroys the engine, which then
    // has to stop the worker itself before the last check.
    ASSERT_EQ(enable(engine, lowered(usable_config())).code, 0);
    EXPECT_EQ(telemetry_workers_running(), before + 1);
  }
  EXPECT_EQ(telemetry_workers_running(), before);
}

}  // namespace
}  // namespace velkor::ffi::testing
