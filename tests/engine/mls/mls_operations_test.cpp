// One MLS-initialised engine on a manual clock: importing peers' key
// packages outside their validity window, the address-declaration reports
// with the gateway's 300-second warning timers, and the signed gateway
// declaration.
#include <gtest/gtest.h>

#include "core/peer_address.h"
#include "engine/fixtures.h"
#include "engine/mls/address_declaration.h"
#include "engine/mls/mls_state.h"
#include "mls/identity_keys.h"
#include "mls/manager/mls_manager.h"
#include "mls/storage/test_backend.h"
#include "platform/crypto/ed25519.h"
#include "protocol/storage/memory_state_storage.h"
#include "sealed/canonical_payload.h"

namespace velkor::engine::testing {
namespace {

using protocol::SecurityWarningCode;

// 24 x 3,600 x 1,000 ms. The constant is unsigned, so it is cast to a signed type before being
// multiplied by a negative day count; otherwise -40 would wrap to a huge positive number.
constexpr std::uint64_t kDayMs = 86'400'000;

std::vector<SecurityWarningCode> warnings_of(const std::vector<ProtocolEvent>& events) {
  std::vector<SecurityWarningCode> codes;
  for (const ProtocolEvent& e : events) {
    if (const auto* w = e.get_if<ProtocolEvent::SecurityWarning>()) codes.push_back(w->reason_code);
  }
  return codes;
}

// Another install's key package, made when its own clock read `unix_ms`.
struct PeerInstall {
  // ManualClock takes nanoseconds, hence the factor of 1,000,000 on the millisecond argument.
  explicit PeerInstall(std::int64_t unix_ms)
      : clock(std::make_shared<platform::time::ManualClock>(unix_ms * 1'000'000)) {
    // The identity is minted first because the manager needs its address at construction.
    // load_or_create_identity() then works over the same storage and finds that identity.
    address = core::encode_address(mls::MlsManager::mint_identity(storage)->address);
    manager = std::make_unique<mls::MlsManager>(storage, address, clock);
    EXPECT_TRUE(manager->load_or_create_identity().has_value());
  }
  // The package is made under the peer's own clock, so shifting that clock moves the validity
  // window relative to the engine under test.
  Bytes key_package() { return manager->generate_key_package()->key_package_data; }

  std::shared_ptr<mls::testing::TestBackend> storage = std::make_shared<mls::testing::TestBackend>();
  std::shared_ptr<platform::time::ManualClock> clock;
  std::string address;
  std::unique_ptr<mls::MlsManager> manager;
};

// The engine is started in SetUp but left without MLS, so a test can look at its behaviour before
// and after initialise().
class MlsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fixture.engine, nullptr);
    ASSERT_TRUE(engine().start().has_value());
  }
  void initialise() { ASSERT_TRUE(engine().initialize_mls(secure, state).has_value()); }
  Velkor& engine() { return *fixture.engine; }
  std::vector<SecurityWarningCode> warnings() { return warnings_of(*fixture.events); }
  std::int64_t now_ms() { return fixture.clock->now_unix_millis(); }

  EngineFixture fixture;
  std::shared_ptr<mls::testing::TestBackend> secure = std::make_shared<mls::testing::TestBackend>();
  // Shared with the state storage below, which lets a test check what was persisted without going
  // through the engine.
  std::shared_ptr<protocol::testing::StateRecords> records = std::make_shared<protocol::testing::StateRecords>();
  std::shared_ptr<protocol::testing::MemoryStateStorage> state =
      std::make_shared<protocol::testing::MemoryStateStorage>(records);
};

TEST_F(MlsEngineTest, KeyPackagesOutsideTheirWindowAreRefusedWithOneWarningPerPeer) {
  initialise();
  struct Case {
    const char* name;
    std::int64_t made_at_offset_ms;
    bool kept;
  };
  // Two days ahead puts the start of the window in the future, and forty days back puts its end in
  // the past. The first package may still become usable and is kept; the second never will and is
  // dropped.
  for (const Case c : {Case{"not valid yet", 2 * static_cast<std::int64_t>(kDayMs), true},
                       Case{"expired", -40 * static_cast<std::int64_t>(kDayMs), false}}) {
    SCOPED_TRACE(c.name);
    fixture.events->clear();
    PeerInstall peer(now_ms() + c.made_at_offset_ms);
    const Bytes package = peer.key_package();
    // Stored before the import attempts, so that the checks below can tell whether a refusal left
    // the copy in memory and in the records or removed it from both.
    engine().store_peer_key_package(peer.address, package, 0);
    // Both attempts fail but only one warning is expected. Each case creates a new peer with its
    // own address, so the limit reached in one case does not silence the next.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(engine().import_peer_key_package(engine().mls_manager(), peer.address, package).has_value());
    }
    EXPECT_EQ(warnings(), std::vector<SecurityWarningCode>{SecurityWarningCode::KeyPackageOutsideValidityWindow});
    EXPECT_EQ(engine().mls_state().peer_key_packages.contains(peer.address), c.kept);
    EXPECT_EQ(records->contains({"peer_key_packages", peer.address}), c.kept);
  }
  // A package in its window imports silently.
  fixture.events->clear();
  PeerInstall current(now_ms());
  EXPECT_TRUE(
      engine().import_peer_key_package(engine().mls_manager(), current.address, current.key_package()).has_value());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(MlsEngineTest, ManualMlsOperationsNeedAnInitialisedEngine) {
  // The empty welcome is never judged on its content: the error is about the uninitialised engine,
  // so that check comes first.
  EXPECT_EQ(engine().mls_process_welcome_core({}).error().display(), "MLS encryption not initialized");
  EXPECT_EQ(engine().send_key_package("peer", false).error().display(), "MLS encryption not initialized");
}

TEST_F(MlsEngineTest, RelayReportsWarnEveryTimeAndGatewayReportsAtMostOncePerFiveMinutes) {
  // Before initialisation every binding is one this device never made.
  engine().handle_relay_address_declared("vel1other");
  // This also starts the gateway binding timer at second 0. Clearing the recorded events further
  // down does not reset it.
  engine().handle_gateway_address_declared("vel1other");
  EXPECT_EQ(warnings(), (std::vector<SecurityWarningCode>{SecurityWarningCode::RelayAddressBindingMismatch,
                                                          SecurityWarningCode::GatewayAddressBindingMismatch}));
  initialise();
  fixture.events->clear();

  // A declared address equal to the engine's own is the expected binding and raises nothing,
  // whether it comes from the relay or the gateway.
  engine().handle_relay_address_declared(engine().local_user_id());
  engine().handle_gateway_address_declared(engine().local_user_id());
  EXPECT_TRUE(warnings().empty());
  for (int i = 0; i < 2; ++i) {
    engine().handle_relay_address_declared("vel1other");
    engine().handle_relay_declaration_refused("busy");
  }
  // Two rounds of two relay reports give four warnings, so the relay side has no time limit.
  EXPECT_EQ(warnings().size(), 4u);

  fixture.events->clear();
  engine().handle_gateway_declaration_refused("busy");  // its own timer: fires at once
  fixture.clock->advance_millis(299'000);
  // At 299 s both gateway reports are still silent: the refusal timer and the binding timer each
  // last fired at second 0.
  engine().handle_gateway_declaration_refused("busy");
  engine().handle_gateway_address_declared(std::string(300, 'x'));  // the binding timer fired 299 s ago
  fixture.clock->advance_millis(1'000);
  // Exactly 300 s after the first warnings both reports fire again, so the limit includes its
  // boundary. It also shows that the reports suppressed at 299 s did not restart the timers.
  engine().handle_gateway_declaration_refused("busy");
  engine().handle_gateway_address_declared("vel1other");
  EXPECT_EQ(warnings(), (std::vector<SecurityWarningCode>{SecurityWarningCode::GatewayAddressDeclarationRefused,
                                                          SecurityWarningCode::GatewayAddressDeclarationRefused,
                                                          SecurityWarningCode::GatewayAddressBindingMismatch}));

  // A new carrier clears both timers.
  fixture.events->clear();
  // The clock does not move between the last warnings and the next two reports, so only the reset
  // can let them through.
  engine().reset_gateway_warning_limits();
  engine().handle_gateway_declaration_refused("busy");
  engine().handle_gateway_address_declared("vel1other");
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(MlsEngineTest, GatewayTextsAreCutToTheirFirst256Characters) {
  std::vector<std::string> peers;
  fixture.engine->on_event([&peers](ProtocolEvent event) {
    if (const auto* w = event.get_if<ProtocolEvent::SecurityWarning>()) peers.push_back(w->peer_id);
  });
  // The engine is not initialised here, so whatever address is declared counts as a mismatch and
  // raises the warning whose peer_id is examined. Of the 300 characters, 44 are cut.
  engine().handle_gateway_address_declared(std::string(300, 'x'));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0], std::string(256, 'x'));
}

TEST_F(MlsEngineTest, GatewayDeclarationChecksTheChallengeThenTheIdentityThenSigns) {
  const Bytes short_challenge(31, 1);
  const Bytes challenge(32, 7);
  // The engine has no identity yet, but the error is about the length, which shows that the
  // challenge is checked first. The next call has the right length and reaches the identity check.
  EXPECT_EQ(engine().build_gateway_address_declaration(short_challenge).error().display(),
            "gateway challenge must be 32 bytes, got 31");
  EXPECT_EQ(engine().build_gateway_address_declaration(challenge).error().kind(),
            ProtocolError::Kind::MlsNotInitialized);
  initialise();
  // Repeated with 33 bytes after initialisation, so the length must match exactly and is not just
  // a minimum.
  EXPECT_EQ(engine().build_gateway_address_declaration(Bytes(33, 1)).error().display(),
            "gateway challenge must be 32 bytes, got 33");
  auto declaration = engine().build_gateway_address_declaration(challenge);
  ASSERT_TRUE(declaration.has_value());
  EXPECT_EQ(declaration->address, engine().local_user_id());
  EXPECT_EQ(mls::derive_address(declaration->public_key), declaration->address);
  // The payload is rebuilt here from the address and the challenge instead of being taken from the
  // declaration. Verification then proves that the signature binds both, under a key that itself
  // derives the address.
  const Bytes payload = *sealed::gateway_proof_payload(declaration->address, challenge);
  EXPECT_TRUE(platform::crypto::ed25519_verify_strict(declaration->public_key, payload, declaration->signature));
}

}  // namespace
}  // namespace velkor::engine::testing
