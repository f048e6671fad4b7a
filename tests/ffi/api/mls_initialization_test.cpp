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
#include "fixtures.h"
#include "host_mesh.h"
#include "mls/storage/test_backend.h"
#include "protocol/storage/memory_state_storage.h"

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
          HostNode& relaunched = mesh.add_hosted_node(
              {secure, std::make_shared<protocol::testing::MemoryStateStorage>(records)}, testing::kBleOnly,
              Sealing::Required);
          mesh.link_ble(relaunched.user_id, peer.user_id);
          for (int second = 0; second < 60; ++second) {
            mesh.settle(256);
            mesh.clock().advance_secs(1);
            for (HostNode* node : {&peer, &relaunched}) EXPECT_TRUE(node->api->process().has_value());
          }
          mesh.settle(256);
          const auto received = peer.events_of("message_received");
          for (const std::string& text : accepted) {
            EXPECT_EQ(testing::count_mentioning(received, R"(")" + text + R"(")"), 1U) << text;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkor::ffi
