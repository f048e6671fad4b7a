// The built-in file stores through the host object: opening with MLS
// initialisation, the refusals in their order and texts, closing, and the
// locks between two objects over the same roots.
#include <gtest/gtest.h>

#include <filesystem>

#include "ffi/api/datastore_api.h"
#include "ffi/api/velkor_api.h"
#include "file_store/file_store_error.h"
#include "file_store/open/store_namespace.h"
#include "file_store/records/store_names.h"
#include "fixtures.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "engine/velkor.h"
#include "telemetry/pipe_handle.h"
#include "telemetry/scripted_uploader.h"
#include "support/temp_roots.h"
#include "telemetry/worker_threads.h"

namespace velkor::ffi {
namespace {

using test_support::TempRoots;
using testing::valid_config;

// Parentheses matter here: they ask for `size` bytes of value `fill`. Another fill gives a
// different key of valid length, and another size gives one that the length check refuses.
Bytes key_bytes(std::uint8_t fill = 1, std::size_t size = 32) { return Bytes(size, fill); }

// Every call makes a separate instance with its own manual clock, so two instances in one test
// meet only through the store directories they are given.
std::shared_ptr<VelkorApi> make_store_api() {
  auto api = VelkorApi::create(valid_config(), std::make_shared<platform::time::ManualClock>());
  EXPECT_TRUE(api.has_value());
  return *api;
}

// The address of the identity-ready event, or empty.
std::string identity_address(VelkorApi& api) {
  constexpr std::string_view kAddressKey = R"("address":")";
  // Polling consumes events, so whatever precedes the identity event is lost to later polls, and a
  // second call would not find the same event again.
  while (auto event = api.poll_event()) {
    if (testing::event_type_of(*event) != "identity_ready") continue;
    // The key text ends with the opening quote of the value, so the next quote found is the
    // closing one. With the 11-character key found at 20, the value starts at 31, and a closing
    // quote at 33 gives a length of 2.
    const std::size_t start = event->find(kAddressKey) + kAddressKey.size();
    return event->substr(start, event->find('"', start) - start);
  }
  return {};
}

// Success gets a text of its own, so comparing with an expected refusal fails readably instead of
// reading an error that is not there.
std::string error_text(const std::expected<void, VelkorError>& result) {
  return result ? std::string("(success)") : result.error().display();
}

TEST(FileStores, StoreErrorsReachTheHostByKind) {
  using file_store::FileStoreError;
  using file_store::IoError;
  struct Case {
    FileStoreError error;
    std::string_view prefix;
  };
  // In this table only directory_unusable changes its prefix with its errno. The two overlap rows
  // differ in the flag alone and must give the same kind.
  const Case cases[] = {
      {FileStoreError::invalid_namespace(), "Invalid configuration: "},
      {FileStoreError::directory_unusable("/d", IoError::from_errno(EACCES)), "Invalid configuration: "},
      // A full device or quota is the storage failing, as a failed write of the initialisation.
      {FileStoreError::directory_unusable("/d", IoError::from_errno(ENOSPC)), "MLS error: "},
      {FileStoreError::directory_unusable("/d", IoError::from_errno(EDQUOT)), "MLS error: "},
      {FileStoreError::key_unavailable({file_store::StoreKeyError::Kind::SourceFailed, "x"}),
       "Invalid configuration: "},
      {FileStoreError::wrong_key("/d"), "Invalid configuration: "},
      {FileStoreError::key_check_unproven("/d/store-key-check"), "Invalid configuration: "},
      {FileStoreError::already_open("/d"), "Invalid state: "},
      {FileStoreError::closed("/d"), "Invalid state: "},
      {FileStoreError::record_key_unreadable("x"), "Invalid configuration: "},
      {FileStoreError::roots_overlap("/a", "/a/b", true), "Invalid argument: "},
      {FileStoreError::roots_overlap("/a", "/a/b", false), "Invalid argument: "},
      {FileStoreError::state_without_identity("/s", "/m"), "Invalid configuration: "},
      {FileStoreError::state_of_another_identity("/s", "/m"), "Invalid configuration: "},
  };
  for (const Case& c : cases) {
    // The store's own text must follow the prefix unchanged, so the host still sees details such
    // as the path.
    EXPECT_EQ(VelkorError::from_file_store_error(c.error).display(), std::string(c.prefix) + c.error.display());
  }
}

TEST(FileStores, IdentitySurvivesCloseAndANewInstance) {
  TempRoots roots;
  auto first = make_store_api();
  ASSERT_TRUE(first->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  const std::string address = identity_address(*first);
  ASSERT_FALSE(address.empty());
  // Run and stop once before closing, because close_file_stores refuses while the protocol is
  // Running or Paused.
  ASSERT_TRUE(first->start());
  ASSERT_TRUE(first->stop());
  ASSERT_TRUE(first->close_file_stores());
  EXPECT_TRUE(first->close_file_stores());  // nothing open any more: no effect

  auto second = make_store_api();
  // The first instance is still alive here, so opening the same roots works only because its close
  // gave up the locks, not because it was destroyed.
  ASSERT_TRUE(second->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  EXPECT_EQ(identity_address(*second), address);
}

TEST(FileStores, TheCoreWritesThroughTheStoresUntilTheyAreClosed) {
  TempRoots roots;
  auto api = make_store_api();
  ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  ASSERT_TRUE(api->block_user("bob"));
  // The path is rebuilt from the store's own naming helpers: a namespace for user and app, then
  // one directory per category. If the names stop matching, the directory iterator throws on the
  // missing directory and the test fails.
  const auto blocked_dir = std::filesystem::path(roots.state()) / file_store::storage_namespace("alice", "chat") /
                           ("t_" + file_store::state_name_digest({"blocked_users"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked_dir), {}), 1);

  ASSERT_TRUE(api->close_file_stores());
  // Capturing starts after the close and before the call, so the records searched below come from
  // the refused write and not from the earlier successful one.
  platform::log::ScopedCapture capture;
  EXPECT_FALSE(api->block_user("carol"));  // kept in memory; its record is refused by the closed store
  EXPECT_TRUE(api->is_user_blocked("carol"));
  bool refused = false;
  for (const auto& record : capture.sink().records()) {
    // The cause is looked for in the log, in the error field of this one message. Other records
    // may be captured as well, so they are skipped rather than counted.
    if (record.message != "Failed to persist blocked user") continue;
    for (const auto& field : record.fields) {
      refused = refused || (field.name == "error" && field.value.find("is closed") != std::string::npos);
    }
  }
  EXPECT_TRUE(refused);
  // Still only bob's record: carol is blocked in memory but has left no file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked_dir), {}), 1);
}

TEST(FileStores, AClosedInstanceCannotRunAgain) {
  TempRoots roots;
  auto api = make_store_api();
  ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  ASSERT_TRUE(api->close_file_stores());
  // The refusals share this ending and differ in the name of the call put before it.
  // ensure_stores_open takes that name as its argument, so the initialize_mls text is checked
  // without making that call.
  const std::string tail =
      " was called after close_file_stores(): this instance gave up its stores and cannot run again, create a new "
      "one";
  EXPECT_EQ(error_text(api->start()), "Invalid state: start" + tail);
  EXPECT_EQ(error_text(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes())),
            "Invalid state: initialize_mls_with_file_stores" + tail);
  EXPECT_EQ(error_text(api->ensure_stores_open("initialize_mls")), "Invalid state: initialize_mls" + tail);
  EXPECT_TRUE(api->close_file_stores());
}

TEST(FileStores, RefusalsBeforeAnythingIsOpened) {
  TempRoots roots;
  const std::string overlap =
      "Invalid argument: mls_root and state_root must be different directories, neither inside the other: "
      "mls_root holds the identity and must survive the removal of state_root";
  struct Case {
    std::string mls_root, state_root;
    Bytes key;
    std::string text;
  };
  // Each row spoils one argument or the relation between the two roots and leaves the rest valid,
  // so the text shows which check refused. U+3000 is the ideographic space, so a blank name is not
  // only a matter of ASCII spaces. The last two rows cover equal roots and one inside the other.
  const Case cases[] = {
      {"", roots.state(), key_bytes(), "Invalid argument: mls_root must name a directory"},
      {" \t\u3000", roots.state(), key_bytes(), "Invalid argument: mls_root must name a directory"},
      {roots.mls(), "\n", key_bytes(), "Invalid argument: state_root must name a directory"},
      {roots.mls(), roots.state(), key_bytes(1, 31),
       "Invalid argument: store_key: the configured store key is not usable: a store key is 32 bytes, got 31"},
      {roots.mls(), roots.state(), key_bytes(1, 33),
       "Invalid argument: store_key: the configured store key is not usable: a store key is 32 bytes, got 33"},
      {roots.mls(), roots.state(), key_bytes(1, 0),
       "Invalid argument: store_key: the configured store key is not usable: a store key is 32 bytes, got 0"},
      {roots.mls(), roots.state(), key_bytes(0),
       "Invalid argument: store_key: the configured store key is not usable: an all-zero store key is an unset "
       "buffer, not a key"},
      {roots.mls(), roots.mls(), key_bytes(), overlap},
      {roots.mls(), roots.mls() + "/state", key_bytes(), overlap},
  };
  for (const Case& c : cases) {
    auto api = make_store_api();
    EXPECT_EQ(error_text(api->initialize_mls_with_file_stores(c.mls_root, c.state_root, c.key)), c.text);
    // The roots must not exist before the call either, and all rows share them, so a directory
    // created by one refused call would also fail the rows after it.
    EXPECT_FALSE(std::filesystem::exists(roots.mls())) << c.text;
    EXPECT_FALSE(std::filesystem::exists(roots.state())) << c.text;
  }
  // Starting works without any stores, and from then on good arguments no longer help: the run
  // state alone refuses the call.
  auto running = make_store_api();
  ASSERT_TRUE(running->start());
  EXPECT_EQ(error_text(running->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes())),
            "Invalid state: initialize_mls_with_file_stores must be called before start(): the protocol is Running, "
            "and deriving this device's address here would replace transports the platform has already connected");
}

TEST(FileStores, WrongKeyIsAConfigurationError) {
  TempRoots roots;
  {
    // The inner block destroys the first instance and so frees its locks. Were it still open, the
    // second attempt would meet the lock instead of the wrong key.
    auto api = make_store_api();
    ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes(1)));
  }
  auto api = make_store_api();
  const std::string text = error_text(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes(2)));
  // The rest of the account directory's name is not spelled out, so the text is compared at its
  // two ends.
  EXPECT_TRUE(text.starts_with("Invalid configuration: the store key does not open the store at " + roots.mls() +
                               "/account-"))
      << text;
  EXPECT_TRUE(text.ends_with("; nothing was changed")) << text;
}

TEST(FileStores, SecondInstanceIsRefusedUntilTheFirstCloses) {
  TempRoots roots;
  auto first = make_store_api();
  ASSERT_TRUE(first->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  auto second = make_store_api();
  const std::string text = error_text(second->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  EXPECT_TRUE(text.starts_with("Invalid state: the store at " + roots.mls() + "/account-")) << text;
  EXPECT_TRUE(text.ends_with(" is already open elsewhere; two stores over one directory are refused")) << text;

  ASSERT_TRUE(first->start());
  EXPECT_EQ(error_text(first->close_file_stores()),
            "Invalid state: close_file_stores must be called after stop(): the protocol is Running, and a running "
            "engine would find every write refused");
  // Paused is not stopped: closing is refused here as well, and the text names the state it found.
  ASSERT_TRUE(first->pause());
  EXPECT_TRUE(error_text(first->close_file_stores()).find("the protocol is Paused") != std::string::npos);
  EXPECT_FALSE(second->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));  // still open

  ASSERT_TRUE(first->stop());
  ASSERT_TRUE(first->close_file_stores());
  // The same second instance succeeds after two refusals, so a failed opening does not use an
  // instance up as closing does.
  EXPECT_TRUE(second->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
}

TEST(FileStores, AlreadyInitialisedSucceedsWithoutOpening) {
  TempRoots roots;
  auto api = make_store_api();
  ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  const auto other = roots.base() / "other";
  // A 5-byte key would be refused on a new instance, so success shows that the check for an
  // earlier initialisation comes before the key is looked at.
  EXPECT_TRUE(api->initialize_mls_with_file_stores((other / "m").string(), (other / "s").string(), key_bytes(1, 5)));
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(FileStores, PoisonedLockClosesWithoutTheRunStateCheck) {
  TempRoots roots;
  auto api = make_store_api();
  ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  ASSERT_TRUE(api->start());
  // Throwing while the guard is held unwinds through it and poisons the protocol lock. The run
  // state can then no longer be asked for, and closing goes ahead although the instance was
  // started and never stopped.
  EXPECT_THROW(
      {
        auto guard = api->lock_protocol();
        throw InternalFault("assertion failed");
      },
      InternalFault);
  EXPECT_TRUE(api->close_file_stores());
  auto next = make_store_api();
  // The poisoned instance still exists, so this opening proves that its close really released the
  // stores.
  EXPECT_TRUE(next->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
}

TEST(FileStores, FailedCoreInitialisationReleasesTheStores) {
  TempRoots roots;
  {
    auto api = make_store_api();
    ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  }
  // Every sealed MLS record damaged: the key check still proves the key, the identity no longer loads.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(roots.mls())) {
    // Only files beginning with e_ are cut, by one byte each. The rest stays whole, so the opening
    // gets past the key and fails later, as an MLS error.
    if (!entry.is_regular_file() || !entry.path().filename().string().starts_with("e_")) continue;
    std::filesystem::resize_file(entry.path(), std::filesystem::file_size(entry.path()) - 1);
  }
  auto api = make_store_api();
  const std::string text = error_text(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  EXPECT_TRUE(text.starts_with("MLS error: ")) << text;
  // The locks were released: another instance meets the same error, not a held lock.
  auto other = make_store_api();
  // The failed instance is still alive, so the same text here means the failure itself released
  // the locks.
  EXPECT_EQ(error_text(other->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes())), text);
  EXPECT_TRUE(api->close_file_stores());  // the slot is empty again
  // Closing with nothing open does not mark the instance as closed, unlike closing after a
  // successful initialisation, so start would still be allowed.
  EXPECT_TRUE(api->ensure_stores_open("start"));
}

TEST(FileStores, ClosingStoresTheEditsNeverFlushed) {
  TempRoots roots;
  // The first run writes and the second reads with a new instance, so the text can only come from
  // the files. No flush is called between the insert and the close, which leaves the saving to the
  // close.
  for (int run = 0; run < 2; ++run) {
    VelkorConfig config = valid_config();
    config.data_layer_enabled = true;
    auto api = *VelkorApi::create(std::move(config), std::make_shared<platform::time::ManualClock>());
    ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()).has_value());
    DataStoreApi store(api);
    if (run == 0) {
      ASSERT_TRUE(store.text_insert("home", "plan", "t", 0, "never flushed").has_value());
    } else {
      EXPECT_EQ(store.text_value("home", "plan", "t"), "never flushed");
    }
    ASSERT_TRUE(api->close_file_stores().has_value());
  }
}

// Telemetry enabled before the stores open: the pipe keeps its batches in
// them, closing the stores stops its worker first, and the install id
// comes back unchanged with the stores.
TEST(FileStores, TelemetryHandsOverAndStopsWithTheStores) {
  TempRoots roots;
  // Workers are counted against this baseline, so any already running in the process do not
  // disturb the checks below.
  const std::size_t workers = telemetry::testing::telemetry_workers_running();
  auto script = std::make_shared<telemetry::testing::UploadScript>();
  script->answers = {telemetry::testing::answer(503)};
  auto api = make_store_api();
  ASSERT_TRUE(api->run_shared([&](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
    core.set_telemetry_upload_endpoint([script] {
      return telemetry::UploadEndpoint{std::make_unique<telemetry::testing::ScriptedUploader>(script), "https://t/"};
    });
    return {};
  }));
  TelemetryConfig config;
  config.api_key = "key";
  config.app_id = "app";
  ASSERT_TRUE(api->enable_telemetry(config, AppState::Foreground));
  // Without stores there is no install id yet; it appears once they are opened.
  EXPECT_EQ(api->telemetry_install_id(), std::nullopt);

  ASSERT_TRUE(api->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  const std::optional<std::string> install_id = api->telemetry_install_id();
  ASSERT_TRUE(install_id.has_value());
  ASSERT_TRUE(api->run_shared([](engine::Velkor& core) -> std::expected<void, protocol::ProtocolError> {
    core.emit_event(protocol::ProtocolEvent(protocol::ProtocolEvent::RelayDemoted{.reason = "r"}));
    return {};
  }));
  // Waits up to ten seconds for the worker, so the stats can be read without a sleep. The flush
  // succeeds although the upload is answered with 503; that shows only in last_error.
  ASSERT_TRUE(api->telemetry_pipe_handle()->flush_blocking(std::chrono::seconds(10)));
  EXPECT_EQ(api->telemetry_stats()->last_error, "ingest responded 503");
  EXPECT_EQ(telemetry::testing::telemetry_workers_running(), workers + 1);

  ASSERT_TRUE(api->close_file_stores());
  // Read straight after the close with no waiting, so the worker must have ended by the time
  // close_file_stores returns.
  EXPECT_EQ(telemetry::testing::telemetry_workers_running(), workers);
  EXPECT_EQ(api->telemetry_stats(), std::nullopt);
  EXPECT_EQ(error_text(api->enable_telemetry(config, AppState::Foreground)),
            "Invalid state: enable_telemetry was called after close_file_stores(): this instance gave up its stores "
            "and cannot run again, create a new one");
  api.reset();

  auto second = make_store_api();
  ASSERT_TRUE(second->initialize_mls_with_file_stores(roots.mls(), roots.state(), key_bytes()));
  // The first instance is gone and telemetry was not enabled on this one, so the id can only have
  // come from the stores.
  EXPECT_EQ(second->telemetry_install_id(), install_id);
}

}  // namespace
}  // namespace velkor::ffi
