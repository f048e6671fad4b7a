// MLS initialisation over the host's own storage: the refusals in their
// order, the no-op second call, the error form, a failed storage call never
// told as success, and the host's notifier on the links rebuilt for the
// derived address.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "ffi/api/datastore_api.h"
#include "ffi/api/velkor_api.h"
#include "file_transfer/held_chunk_record.h"
#include "fixtures.h"
#include "host_mesh.h"
#include "mls/storage/test_backend.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "protocol/storage/memory_state_storage.h"
#include "protocol/storage/sealed_record.h"

namespace velkor::ffi {
namespace {

using testing::valid_config;

struct HostStorages {
  std::shared_ptr<mls::testing::TestBackend> mls = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<protocol::testing::MemoryStateStorage> state =
      std::make_shared<protocol::testing::MemoryStateStorage>();
  bool untouched() const { return mls->calls.empty() && state->calls.empty(); }
};

std::shared_ptr<VelkorApi> make_mls_api(VelkorConfig config = valid_config()) {
  auto api = VelkorApi::create(std::move(config), std::make_shared<platform::time::ManualClock>());
  EXPECT_TRUE(api.has_value());
  return *api;
}

std::expected<void, VelkorError> initialize_over(VelkorApi& api, const HostStorages& storages) {
  return api.initialize_mls(storages.mls, storages.state);
}

// The address the identity-ready event announced, or empty.
std::string announced_address(VelkorApi& api) {
  constexpr std::string_view kAddressMember = R"("address":")";
  while (auto event = api.poll_event()) {
    const std::size_t found = event->find(kAddressMember);
    if (testing::event_type_of(*event) != "identity_ready" || found == std::string::npos) continue;
    const std::size_t start = found + kAddressMember.size();
    return event->substr(start, event->find('"', start) - start);
  }
  return {};
}

class CountingBleCallback final : public BleTransportCallback {
 public:
  void on_fragments_available() override { ++notified; }
  int notified = 0;
};

TEST(HostMlsInitialization, RefusedOnceStartedUntilStoppedAgain) {
  struct Row {
    const char* name;
    bool pause;
    const char* state_name;
  };
  for (const Row& row : {Row{"running", false, "Running"}, Row{"paused", true, "Paused"}}) {
    SCOPED_TRACE(row.name);
    auto api = make_mls_api();
    HostStorages storages;
    ASSERT_TRUE(api->start().has_value());
    if (row.pause) {
      ASSERT_TRUE(api->pause().has_value());
    }
    auto refused = initialize_over(*api, storages);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), VelkorError::Kind::InvalidState);
    EXPECT_NE(refused.error().display().find(
                  std::string("initialize_mls must be called before start(): the protocol is ") + row.state_name +
                  ", and deriving this device's address here would replace transports the platform has already "
                  "connected"),
              std::string::npos)
        << refused.error().display();
    EXPECT_TRUE(storages.untouched());
    ASSERT_TRUE(api->stop().has_value());
    EXPECT_TRUE(initialize_over(*api, storages).has_value());
  }
}

TEST(HostMlsInitialization, SecondCallTouchesNeitherStorage) {
  auto api = make_mls_api();
  HostStorages first;
  ASSERT_TRUE(initialize_over(*api, first).has_value());
  EXPECT_FALSE(first.mls->calls.empty());
  HostStorages second;
  EXPECT_TRUE(initialize_over(*api, second).has_value());
  EXPECT_TRUE(second.untouched());
  // Even once started: MLS already exists, so nothing is refused.
  ASSERT_TRUE(api->start().has_value());
  EXPECT_TRUE(initialize_over(*api, second).has_value());
  EXPECT_TRUE(second.untouched());
}

TEST(HostMlsInitialization, StorageFailureIsAnMlsError) {
  auto api = make_mls_api();
  HostStorages storages;
  storages.mls->failure = [](const mls::testing::TestBackend::Call&) {
    return std::optional<mls::MlsStorageError>(mls::MlsStorageError{mls::MlsStorageError::Kind::LoadFailed, "disk"});
  };
  auto failed = initialize_over(*api, storages);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), VelkorError::Kind::Mls);
  EXPECT_TRUE(failed.error().display().starts_with("MLS error: ")) << failed.error().display();
}

// Every n-th load or store of the secure storage fails in turn. A failed
// initialisation names the storage's error and the next call succeeds; once
// initialised, an edit flushed is found by an engine started over the same
// storages.
TEST(HostMlsInitialization, AFailedSecureStorageCallIsNeverToldAsReady) {
  using mls::testing::TestBackend;
  const mls::MlsStorageError injected{mls::MlsStorageError::Kind::StoreFailed, "injected"};
  VelkorConfig config = valid_config();
  config.data_layer_enabled = true;
  for (const std::string op : {"load", "store"}) {
    std::size_t calls = 0;
    {
      HostStorages dry;
      ASSERT_TRUE(initialize_over(*make_mls_api(config), dry).has_value());
      calls = std::ranges::count(dry.mls->calls, op, &TestBackend::Call::op);
    }
    ASSERT_GT(calls, 0U) << op;
    for (std::size_t nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(op + " #" + std::to_string(nth));
      HostStorages storages;
      std::size_t seen = 0;
      storages.mls->failure = [&](const TestBackend::Call& call) -> std::optional<mls::MlsStorageError> {
        if (call.op == op && ++seen == nth) return injected;
        return std::nullopt;
      };
      auto api = make_mls_api(config);
      if (auto first = initialize_over(*api, storages); !first) {
        EXPECT_EQ(first.error().kind(), VelkorError::Kind::Mls);
        EXPECT_NE(first.error().display().find(injected.display()), std::string::npos) << first.error().display();
        EXPECT_FALSE(api->is_mls_initialized());
        ASSERT_TRUE(initialize_over(*api, storages).has_value());
      }
      DataStoreApi store(api);
      ASSERT_TRUE(store.map_set("home", "notes", "m", "k", R"({"kind":"text","value":"kept"})").has_value());
      ASSERT_TRUE(store.flush_all().has_value());

      auto restarted = make_mls_api(config);
      ASSERT_TRUE(initialize_over(*restarted, storages).has_value());
      EXPECT_EQ(DataStoreApi(restarted).map_get_json("home", "notes", "m", "k").value(),
                std::optional<std::string>(R"({"kind":"text","value":"kept"})"));
    }
  }
}

TEST(HostMlsInitialization, RebuiltLinksKeepTheHostsNotifier) {
  VelkorConfig config = valid_config();
  config.internet_enabled = true;
  auto api = make_mls_api(config);
  auto ble_callback = std::make_shared<CountingBleCallback>();
  api->set_ble_transport_callback(ble_callback);

  HostStorages storages;
  ASSERT_TRUE(initialize_over(*api, storages).has_value());
  ASSERT_TRUE(api->start().has_value());
  const std::string address = announced_address(*api);
  EXPECT_TRUE(address.starts_with("vel1")) << address;
  EXPECT_EQ(api->get_active_transports(), (std::vector<std::string>{"Internet", "BLE"}));

  // The host's BLE notifier sits on the rebuilt link: a send queues a
  // fragment there and the host hears of it.
  ASSERT_TRUE(api->ble_peer_discovered("bob", -40).has_value());
  (void)api->send_message("bob", "hello", core::MessagePriority::Medium, std::nullopt);
  (void)api->process();
  EXPECT_GT(ble_callback->notified, 0);
}

// Fails every n-th call of one operation (n 0: none).
class EveryNthFails final : public protocol::testing::RefusingStorage {
 public:
  EveryNthFails(std::shared_ptr<protocol::ProtocolStateStorage> inner, protocol::testing::StorageOp op, std::size_t nth)
      : RefusingStorage(std::move(inner)), op_(op), nth_(nth) {}

 private:
  std::optional<protocol::StateStoreError> refuse(protocol::testing::StorageOp op, std::string_view) override {
    if (nth_ == 0 || op != op_ || ++seen_ % nth_ != 0) return std::nullopt;
    return protocol::testing::failure_of(op, "injected");
  }
  protocol::testing::StorageOp op_;
  std::size_t nth_;
  std::size_t seen_ = 0;
};

// The app relaunched over `secure` and the protocol-state records it kept,
// beside `peer` in BLE range for a minute.
testing::HostNode& relaunch_beside(testing::HostMesh& mesh, testing::HostNode& peer,
                                   const std::shared_ptr<mls::testing::TestBackend>& secure,
                                   const std::shared_ptr<protocol::testing::StateRecords>& records,
                                   testing::Sealing sealing) {
  testing::HostNode& relaunched = mesh.add_hosted_node(
      {secure, std::make_shared<protocol::testing::MemoryStateStorage>(records)}, testing::kBleOnly, sealing);
  mesh.link_ble(relaunched.user_id, peer.user_id);
  for (int second = 0; second < 60; ++second) {
    mesh.settle(256);
    mesh.clock().advance_secs(1);
    for (testing::HostNode* node : {&peer, &relaunched}) EXPECT_TRUE(node->api->process().has_value());
  }
  mesh.settle(256);
  return relaunched;
}

// A host whose storage (the secure one or the protocol-state one) fails
// every n-th write, key listing or read sends texts to a peer that is away,
// after initialize_mls failed or succeeded, tried once or again. A text the
// engine could not seal or keep is refused; one it accepted is received
// once the app, relaunched over healthy storage, meets the peer: none is
// accepted and lost.
TEST(HostMlsInitialization, ATextAcceptedAfterAFailingStartIsNeverLost) {
  using protocol::testing::StorageOp;
  using testing::HostNode;
  using testing::Sealing;
  constexpr int kTexts = 6;
  for (const bool secure_fails : {true, false}) {
    for (const StorageOp op : {StorageOp::Store, StorageOp::List, StorageOp::Load}) {
      for (std::size_t nth = 1; nth <= 4; ++nth) {
        for (const bool retry : {false, true}) {
          SCOPED_TRACE(std::string(secure_fails ? "secure " : "state ") +
                       std::string(protocol::testing::op_name(op)) + " every " + std::to_string(nth) +
                       (retry ? ", tried again" : ", tried once"));
          testing::HostMesh mesh;
          HostNode& peer = mesh.add_mls_node(testing::kBleOnly, Sealing::Required);
          auto secure = std::make_shared<mls::testing::TestBackend>();
          auto records = std::make_shared<protocol::testing::StateRecords>();
          auto state = std::make_shared<EveryNthFails>(std::make_shared<protocol::testing::MemoryStateStorage>(records),
                                                       op, secure_fails ? 0 : nth);
          std::size_t seen = 0;
          if (secure_fails) {
            secure->failure = [&, name = std::string(protocol::testing::op_name(op))](
                                  const mls::testing::TestBackend::Call& call) -> std::optional<mls::MlsStorageError> {
              if (call.op != name || ++seen % nth != 0) return std::nullopt;
              return mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "injected"};
            };
          }

          VelkorConfig config = valid_config();
          config.user_id = "stored";
          config.encryption_enabled = config.auto_key_exchange = config.require_encryption = true;
          config.auto_establish_sessions = true;
          config.data_layer_enabled = true;
          auto clock = std::make_shared<platform::time::ManualClock>();
          auto api = *VelkorApi::create(config, clock);
          bool initialized = api->initialize_mls(secure, state).has_value();
          if (!initialized && retry) initialized = api->initialize_mls(secure, state).has_value();
          ASSERT_TRUE(api->start().has_value());
          ASSERT_TRUE(api->ble_status_changed(true).has_value());
          std::vector<std::string> accepted;
          for (int i = 0; i < kTexts; ++i) {
            const std::string text = "text " + std::to_string(i);
            auto sent = api->send_message(peer.user_id, text, core::MessagePriority::Medium, std::nullopt);
            if (sent) {
              accepted.push_back(text);
            } else if (!initialized) {
              EXPECT_NE(sent.error().display().find("MLS encryption is required"), std::string::npos)
                  << sent.error().display();
            }
          }
          if (!initialized) {
            EXPECT_TRUE(accepted.empty());
          }
          for (int second = 0; second < 30; ++second) {
            (void)api->process();
            clock->advance_secs(1);
          }

          secure->failure = nullptr;
          relaunch_beside(mesh, peer, secure, records, Sealing::Required);
          const auto received = peer.events_of("message_received");
          for (const std::string& text : accepted) {
            EXPECT_EQ(testing::count_mentioning(received, R"(")" + text + R"(")"), 1U) << text;
          }
        }
      }
    }
  }
}

// An engine without encryption queues texts for a peer that is away. Until
// initialize_mls has succeeded it keeps them in memory only: after a
// failed start (the secure storage refusing the identity, or the state
// storage its listings), the app relaunched over healthy storage neither
// delivers nor reports them. A later call that succeeds stores what is
// still queued, and texts queued after a start that succeeded outlast the
// relaunch as well.
TEST(HostMlsInitialization, WhatAnEngineQueuesBeforeItsStartSucceedsIsHeldInMemoryOnly) {
  using protocol::testing::StorageOp;
  using testing::HostNode;
  constexpr int kTexts = 3;
  struct Row {
    std::string_view name;
    bool secure_fails;  // else the state storage's first listing fails
    bool fails;         // the first initialize_mls fails
    bool retried;       // stopped, initialised again over healthy storage and started
    bool kept;
  };
  const Row rows[] = {{"secure storage fails", true, true, false, false},
                      {"state listing fails", false, true, false, false},
                      {"state listing fails, then a start succeeds", false, true, true, true},
                      {"start succeeds", false, false, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::HostMesh mesh;
    HostNode& peer = mesh.add_mls_node(testing::kBleOnly);
    auto secure = std::make_shared<mls::testing::TestBackend>();
    auto records = std::make_shared<protocol::testing::StateRecords>();
    auto state = std::make_shared<EveryNthFails>(std::make_shared<protocol::testing::MemoryStateStorage>(records),
                                                 StorageOp::List, row.fails && !row.secure_fails ? 1 : 0);
    if (row.fails && row.secure_fails) {
      secure->failure = [](const mls::testing::TestBackend::Call& call) -> std::optional<mls::MlsStorageError> {
        if (call.op != "store") return std::nullopt;
        return mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "injected"};
      };
    }

    VelkorConfig config = valid_config();
    config.user_id = "stored";
    auto clock = std::make_shared<platform::time::ManualClock>();
    auto api = *VelkorApi::create(config, clock);
    EXPECT_EQ(api->initialize_mls(secure, state).has_value(), !row.fails);
    ASSERT_TRUE(api->start().has_value());
    ASSERT_TRUE(api->ble_status_changed(true).has_value());
    for (int i = 0; i < kTexts; ++i) {
      const std::string text = "queued " + std::to_string(i);
      ASSERT_TRUE(api->send_message(peer.user_id, text, core::MessagePriority::Medium, std::nullopt).has_value());
    }
    secure->failure = nullptr;
    if (row.retried) {
      ASSERT_TRUE(api->stop().has_value());
      ASSERT_TRUE(api->initialize_mls(secure, std::make_shared<protocol::testing::MemoryStateStorage>(records))
                      .has_value());
      ASSERT_TRUE(api->start().has_value());
    }
    for (int second = 0; second < 5; ++second) {
      (void)api->process();
      clock->advance_secs(1);
    }

    HostNode& relaunched = relaunch_beside(mesh, peer, secure, records, testing::Sealing::Off);
    EXPECT_EQ(testing::count_mentioning(peer.events_of("message_received"), "queued "),
              row.kept ? static_cast<std::size_t>(kTexts) : 0U);
    EXPECT_TRUE(relaunched.events_of("message_failed").empty());
  }
}

// Breaks (the host's callback fails, which unwinds as CallbackFailure) at
// the n-th call of one operation on one category.
class BreaksAt final : public protocol::testing::RefusingStorage {
 public:
  BreaksAt(std::shared_ptr<protocol::ProtocolStateStorage> inner, protocol::testing::StorageOp op,
           std::string_view category, std::size_t nth)
      : RefusingStorage(std::move(inner)), op_(op), category_(category), nth_(nth) {}

 private:
  std::optional<protocol::StateStoreError> refuse(protocol::testing::StorageOp op, std::string_view category) override {
    if (op == op_ && category == category_ && ++seen_ == nth_) throw CallbackFailure("storage callback broke");
    return std::nullopt;
  }
  protocol::testing::StorageOp op_;
  std::string category_;
  std::size_t nth_;
  std::size_t seen_ = 0;
};

// A file of three chunks from a peer, of which a receiver that stopped
// part-way (or an earlier version, which stored the last chunk too) holds
// the first `held` in its storage, sealed under its record key.
void store_held_chunks(const HostStorages& storages, std::string_view file_id, std::uint32_t held) {
  constexpr std::string_view kSender = "vel1sender";
  const Bytes file = {'t', 'h', 'r', 'e', 'e', ' ', 'p', 'a', 'r', 't', 's'};
  auto key = storages.mls->load("protocol_state_record_key", "current");
  ASSERT_TRUE(key.has_value() && key->has_value());
  for (std::uint32_t index = 0; index < held; ++index) {
    const std::size_t begin = index * 4;
    file_transfer::HeldChunk chunk{
        .sender = std::string(kSender),
        .app_id = "chat",
        .timestamp = 1'700'000'000'000,
        .sections = {},
        .chunk = {.file_id = std::string(file_id),
                  .file_name = "three.txt",
                  .file_size = file.size(),
                  .total_chunks = 3,
                  .chunk_index = index,
                  .chunk_data = Bytes(file.begin() + begin, file.begin() + std::min(begin + 4, file.size())),
                  .file_checksum = platform::codec::hex_encode(platform::crypto::sha256(file))}};
    auto record = file_transfer::write_held_chunk(chunk);
    ASSERT_TRUE(record.has_value());
    const std::string key_id = file_transfer::held_chunk_key(kSender, file_id, index);
    auto sealed = protocol::seal_protocol_state_record(**key, file_transfer::kHeldChunkCategory, key_id, *record);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(storages.state->store(file_transfer::kHeldChunkCategory, key_id, *sealed).has_value());
  }
}

// The types of the events the host polled.
std::vector<std::string> polled_types(VelkorApi& api) {
  std::vector<std::string> types;
  while (auto event = api.poll_event()) types.push_back(testing::event_type_of(*event));
  return types;
}

// A start over stored chunks of a file that breaks part-way (at the last
// listing before the chunks are read, or at the read of the second chunk)
// leaves nothing of them in the engine: no assembly, no event, also once
// the engine runs without MLS. The next start over healthy storage takes
// them up: two of three chunks wait for the third, three are delivered
// once.
TEST(HostMlsInitialization, AStartThatBreaksKeepsNoHeldChunkAndDeliversNoFile) {
  using protocol::testing::StorageOp;
  struct Row {
    std::string_view name;
    StorageOp op;
    std::string_view category;
    std::size_t nth;
  };
  const Row breaks[] = {{"both-create listing", StorageOp::List, "both_create_awaiting_decrypt", 1},
                        {"second chunk read", StorageOp::Load, "inbound_chunks", 2}};
  for (const std::uint32_t held : {2U, 3U}) {
    for (const Row& row : breaks) {
      SCOPED_TRACE(std::to_string(held) + " chunks held, breaking at the " + std::string(row.name));
      HostStorages storages;
      ASSERT_TRUE(initialize_over(*make_mls_api(), storages).has_value());
      const std::string file_id = "file_held";
      store_held_chunks(storages, file_id, held);

      auto api = make_mls_api();
      auto breaking = std::make_shared<BreaksAt>(storages.state, row.op, row.category, row.nth);
      EXPECT_THROW((void)api->initialize_mls(storages.mls, breaking), CallbackFailure);
      EXPECT_FALSE(api->is_mls_initialized());
      EXPECT_FALSE(api->get_file_progress(file_id).has_value());
      ASSERT_TRUE(api->start().has_value());
      (void)api->process();
      const std::vector<std::string> types = polled_types(*api);
      for (const std::string_view type : {"file_received", "file_progress", "file_receive_failed"}) {
        EXPECT_EQ(std::ranges::count(types, type), 0) << type;
      }
      EXPECT_EQ(std::ranges::count_if(*storages.state->records(),
                                      [](const auto& record) { return record.first.first == "inbound_chunks"; }),
                held);

      ASSERT_TRUE(api->stop().has_value());
      ASSERT_TRUE(initialize_over(*api, storages).has_value());
      const std::vector<std::string> started = polled_types(*api);
      EXPECT_EQ(std::ranges::count(started, "file_received"), held == 3 ? 1 : 0);
      const std::optional<FileProgress> progress = api->get_file_progress(file_id);
      if (held == 3) {
        EXPECT_FALSE(progress.has_value());
      } else {
        ASSERT_TRUE(progress.has_value());
        EXPECT_EQ(progress->chunks_received, 2U);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::ffi
