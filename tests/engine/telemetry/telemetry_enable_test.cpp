// Enabling telemetry on the engine: validation, the worker thread's life,
// replacing a pipe, the hand-over of storage and install id at MLS
// initialisation, and events reaching the uploader.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/fixtures.h"
#include "engine/mls/mls_mesh_support.h"
#include "protocol/telemetry_settings.h"
#include "telemetry/pipe_handle.h"
#include "telemetry/scripted_uploader.h"
#include "telemetry/telemetry_pipe.h"
#include "telemetry/wire_batch.h"
#include "telemetry/worker_threads.h"

namespace velkor::engine::testing {
namespace {

using telemetry::testing::ScriptedUploader;
using telemetry::testing::UploadScript;
using telemetry::testing::telemetry_workers_running;

// The longest that flush_blocking() or shutdown() may wait for the worker thread; it is real time,
// not the fixture's manual clock.
constexpr auto kWait = std::chrono::seconds(10);

// The smallest settings that pass validation; tests change single fields from here.
protocol::TelemetrySettings usable_settings() {
  protocol::TelemetrySettings settings;
  settings.api_key = "key";
  settings.app_id = "app";
  return settings;
}

// The in-memory storage, safe to share with the pipe's worker thread.
class LockedStateStorage final : public protocol::ProtocolStateStorage {
 public:
  // `inner` stays shared with its creator, and calls made on it directly bypass the mutex.
  explicit LockedStateStorage(std::shared_ptr<protocol::ProtocolStateStorage> inner) : inner_(std::move(inner)) {}
  std::expected<void, protocol::StateStoreError> store(std::string_view category, std::string_view key,
                                                       ByteView value) override {
    // The lock covers one call, so a load followed by a store is not one atomic step.
    std::lock_guard lock(mutex_);
    return inner_->store(category, key, value);
  }
  std::expected<std::optional<Bytes>, protocol::StateStoreError> load(std::string_view category,
                                                                      std::string_view key) override {
    std::lock_guard lock(mutex_);
    return inner_->load(category, key);
  }
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view category,
                                                               std::string_view key) override {
    std::lock_guard lock(mutex_);
    return inner_->delete_record(category, key);
  }
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view category) override {
    std::lock_guard lock(mutex_);
    return inner_->list_keys(category);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<protocol::ProtocolStateStorage> inner_;
};

struct TelemetryEnableTest : ::testing::Test {
  TelemetryEnableTest() { aim_at_script(*fixture.engine); }
  Velkor& engine() { return *fixture.engine; }
  void aim_at_script(Velkor& target) {
    // The callback holds its own reference to the script. Each endpoint gets a new uploader, but
    // all of them answer from and record into this one script, including those of a second engine
    // aimed at it.
    target.set_telemetry_upload_endpoint([script = script] {
      return telemetry::UploadEndpoint{std::make_unique<ScriptedUploader>(script), "https://ingest.test/v1/events"};
    });
  }
  std::expected<void, ProtocolError> enable(protocol::TelemetrySettings settings = usable_settings(),
                                            std::uint8_t app_state = 0) {
    return engine().enable_telemetry_core(settings, telemetry::TelemetryOs::Linux, 6, app_state);
  }

  // Members are initialised in the order written, so the count is taken before this fixture's
  // engine exists. Tests compare against it rather than against zero.
  std::size_t workers_before = telemetry_workers_running();
  std::shared_ptr<UploadScript> script = [] {
    auto s = std::make_shared<UploadScript>();
    s->answers = {telemetry::testing::answer(200)};
    return s;
  }();
  EngineFixture fixture;
};

// Each row changes usable settings and names the field that must be reported, or nullopt when they
// stay valid. The numeric rows sit on both sides of a limit: 1 and 1048576 batch bytes pass while
// 0 and 1048577 fail, and 1000 ms passes while 999 fails.
TEST(TelemetrySettingsValidation, FirstUnusableFieldIsNamed) {
  const struct {
    const char* name;
    void (*change)(protocol::TelemetrySettings&);
    std::optional<std::string_view> field;
  } rows[] = {
      {"usable", [](auto&) {}, std::nullopt},
      {"no api key", [](auto& s) { s.api_key.reset(); }, "api_key"},
      {"tab in api key, bad app id too",
       [](auto& s) {
         // Both fields are unusable here, which pins the order of the checks: the API key is
         // reported first.
         s.api_key = "a\tb";
         s.app_id = "";
       },
       "api_key"},
      {"0x7F in api key", [](auto& s) { s.api_key = "a\x7F"; }, "api_key"},
      {"non-ASCII api key", [](auto& s) { s.api_key = "cl\xC3\xA9"; }, "api_key"},
      {"line feed in app id", [](auto& s) { s.app_id = "a\nb"; }, "app_id"},
      {"empty app version", [](auto& s) { s.app_version = ""; }, "app_version"},
      {"0 batch bytes", [](auto& s) { s.max_batch_bytes = 0; }, "max_batch_bytes"},
      {"1 batch byte", [](auto& s) { s.max_batch_bytes = 1; }, std::nullopt},
      {"1048576 batch bytes", [](auto& s) { s.max_batch_bytes = 1'048'576; }, std::nullopt},
      {"1048577 batch bytes", [](auto& s) { s.max_batch_bytes = 1'048'577; }, "max_batch_bytes"},
      {"no buffered records", [](auto& s) { s.max_buffered_records = 0; }, "max_buffered_records"},
      {"999 ms", [](auto& s) { s.flush_interval_ms = 999; }, "flush_interval_ms"},
      {"1000 ms", [](auto& s) { s.flush_interval_ms = 1'000; }, std::nullopt},
  };
  for (const auto& row : rows) {
    protocol::TelemetrySettings settings = usable_settings();
    row.change(settings);
    EXPECT_EQ(protocol::validate_telemetry_config(settings), row.field) << row.name;
  }
}

// Follows one engine through enabling, a refused change, a replacement and detaching, comparing
// the number of running workers along the way.
TEST_F(TelemetryEnableTest, OneWorkerPerEnabledPipeUntilItIsReplacedOrShutDown) {
  ASSERT_TRUE(enable().has_value());
  EXPECT_EQ(telemetry_workers_running(), workers_before + 1);
  const std::shared_ptr<telemetry::TelemetryPipeHandle> first = engine().telemetry_handle();

  protocol::TelemetrySettings bad = usable_settings();
  // Settings are checked before the running pipe is touched, so a refused call must leave the old
  // handle in place.
  bad.api_key = "";
  const auto refused = enable(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "telemetry config invalid: api_key");
  EXPECT_EQ(engine().telemetry_handle(), first);  // untouched

  ASSERT_TRUE(enable().has_value());
  // Replacing closes the first pipe, and the unchanged worker count shows that its thread has
  // ended by the time enable() returns.
  EXPECT_TRUE(first->closed());
  EXPECT_NE(engine().telemetry_handle(), first);
  EXPECT_EQ(telemetry_workers_running(), workers_before + 1);

  // Detaching passes the handle to the caller and clears it both on the engine and in the shared
  // state. The caller then shuts it down, and the worker count is back at its start value after
  // that.
  const auto detached = engine().detach_telemetry();
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(engine().telemetry_handle(), nullptr);
  EXPECT_EQ(engine().shared_state()->lock_or_recover()->telemetry, nullptr);
  EXPECT_EQ(engine().detach_telemetry(), nullptr);
  detached->shutdown(kWait);
  EXPECT_EQ(telemetry_workers_running(), workers_before);
}

TEST_F(TelemetryEnableTest, FreeingTheEngineEndsTheWorker) {
  ASSERT_TRUE(enable().has_value());
  const auto handle = engine().telemetry_handle();  // a host clone outlives the engine
  // The worker must end with the engine even though the test still holds a handle. The count is
  // read straight after the reset, so the destructor has to wait for the thread.
  fixture.engine.reset();
  EXPECT_EQ(telemetry_workers_running(), workers_before);
  EXPECT_TRUE(handle->closed());
}

TEST_F(TelemetryEnableTest, SelectedEventsArePostedAsOneBatch) {
  protocol::TelemetrySettings settings = usable_settings();
  settings.app_version = "2.1";
  // App state 1 makes the intake start in the background, as the check below confirms; the other
  // tests use 0.
  ASSERT_TRUE(enable(settings, 1).has_value());
  const auto handle = engine().telemetry_handle();
  handle->pipe()->with_intake([](telemetry::RecordIntake& intake) { EXPECT_TRUE(intake.in_background()); });
  engine().emit_event(ProtocolEvent(ProtocolEvent::RelayDemoted{.reason = "battery"}));
  engine().emit_event(ProtocolEvent(ProtocolEvent::RelayDemoted{.reason = "load"}));
  // Waits for the worker to finish the upload, since the script must not be read before that. Both
  // events have to arrive in a single request.
  ASSERT_TRUE(handle->flush_blocking(kWait));
  ASSERT_EQ(script->request_count(), 1U);
  const telemetry::UploadRequest request = script->request(0);
  EXPECT_EQ(request.url, "https://ingest.test/v1/events");
  // The first header carries the API key from the settings, and the last one names the system and
  // version passed to enable().
  EXPECT_EQ(request.headers.front().second, "Bearer key");
  EXPECT_EQ(request.headers.back().second, "velkor-sdk/0.28.0 (linux/6)");
  const auto batch = telemetry::read_batch(request.body);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->events.size(), 2U);
  EXPECT_EQ(batch->app_version, "2.1");
  const telemetry::TelemetryStats stats = handle->pipe()->stats();
  EXPECT_EQ(stats.events_sent, 2U);
  // An exact match works because the manual clock is not advanced during the test.
  EXPECT_EQ(stats.last_success_ms, fixture.clock->now_unix_millis());
}

TEST_F(TelemetryEnableTest, EnabledBeforeInitialisationGainsStorageAndInstallIdThen) {
  MlsStores stores;
  // The engine and the pipe's worker thread will both use this storage, hence the locking wrapper.
  const auto storage = std::make_shared<LockedStateStorage>(stores.state);
  const std::string address = identity_address(stores);
  EngineFixture node(mls_mesh_config(address));
  aim_at_script(*node.engine);
  script->answers = {telemetry::testing::answer(503)};  // the batch stays queued, sealed

  ASSERT_TRUE(node.engine->enable_telemetry_core(usable_settings(), telemetry::TelemetryOs::Android, 14, 0));
  EXPECT_EQ(node.engine->telemetry_install_id(), std::nullopt);
  // Kept from before initialisation: that the same pipe later reports the install id shows it was
  // updated in place, not replaced.
  const auto pipe = node.engine->telemetry_handle()->pipe();
  EXPECT_EQ(pipe->device_id(), std::nullopt);

  ASSERT_TRUE(node.engine->initialize_mls(stores.secure, storage).has_value());
  const std::optional<std::string> install_id = node.engine->telemetry_install_id();
  ASSERT_TRUE(install_id.has_value());
  EXPECT_EQ(install_id->size(), 32U);
  EXPECT_EQ(pipe->device_id(), install_id);

  node.engine->emit_event(ProtocolEvent(ProtocolEvent::RelayDemoted{.reason = "r"}));
  ASSERT_TRUE(node.engine->telemetry_handle()->flush_blocking(kWait));
  EXPECT_EQ(pipe->stats().last_error, "ingest responded 503");
  // After the refused upload the batch must be found in the storage that the pipe received only at
  // initialisation.
  EXPECT_FALSE(storage->list_keys(telemetry::kBatchCategory)->empty());

  // The first engine has to be gone before a second one opens the same storage, as its worker
  // could still be using the queue.
  node.engine.reset();  // the worker ends and lets go of the queue
  EngineFixture restarted(mls_mesh_config(address));
  ASSERT_TRUE(restarted.engine->initialize_mls(stores.secure, storage).has_value());
  // The second engine never enabled telemetry, yet it reports the same id, so the id was read back
  // from the stores and not made anew.
  EXPECT_EQ(restarted.engine->telemetry_install_id(), install_id);
}

}  // namespace
}  // namespace velkor::engine::testing
