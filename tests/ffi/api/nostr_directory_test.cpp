// The Nostr user directory across three engines and the relay stand-in:
// a username resolved to its claim and withdrawn again by a restart with
// discovery off, and a session opened by an engine that knows only the
// other's address, after which frames travel under the peer's own key.
#include <gtest/gtest.h>

#include <string>

#include "ffi/api/velkor_api.h"
#include "nostr_relay_stand_in.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"

namespace velkor::ffi {
namespace {

using testing::NostrHost;
using testing::RelayStandIn;

constexpr std::int64_t kClaimKind = 30777;
constexpr std::int64_t kKeyPackageKind = 30443;
constexpr std::int64_t kDeletionKind = 5;

std::size_t logged(platform::log::ScopedCapture& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& record : logs.sink().records()) n += record.message == message ? 1 : 0;
  return n;
}

// Sessions are made as soon as a peer's key package arrives.
VelkorConfig encrypting_config(const std::string& user_id) {
  VelkorConfig config = testing::nostr_config(user_id);
  config.encryption_enabled = true;
  config.auto_key_exchange = true;
  return config;
}

void connect(NostrHost& host) { ASSERT_TRUE(host.api->nostr_status_changed(true)); }

// The host's whole part in one round: publish, queries, subscription.
void round(NostrHost& host, RelayStandIn& relay) {
  host.publish(relay);
  host.run_queries(relay);
  host.receive(relay);
}

TEST(NostrDirectory, AClaimResolvesUntilARestartWithDiscoveryOffWithdrawsIt) {
  RelayStandIn relay;
  NostrHost alice = testing::nostr_host("alice", true, true);
  NostrHost bob = testing::nostr_host("bob", true, true);
  connect(alice);
  connect(bob);
  ASSERT_TRUE(alice.api->process());
  EXPECT_EQ(alice.publish(relay), 6U);
  EXPECT_EQ(relay.count_of_kind(kKeyPackageKind), 5U);
  EXPECT_EQ(relay.count_of_kind(kClaimKind), 1U);

  ASSERT_EQ(bob.api->resolve_username("alice"), true);
  bob.run_queries(relay);
  const std::string identity = platform::codec::base64_standard(*alice.api->get_identity_public_key());
  auto answers = bob.events->of_type("username_resolved");
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_NE(answers[0].find(R"("claims":[{"address":")" + alice.address + R"(","public_key":")" + identity + "\""),
            std::string::npos)
      << answers[0];

  // Alice restarts over the same stores with discovery switched off: her
  // next passes hand out the tombstone claim, then its deletion.
  const testing::HostStores stores = alice.stores;
  const std::string address = alice.address;
  ASSERT_TRUE(alice.api->stop().has_value());
  alice = NostrHost{};
  testing::nostr_host_clock()->advance_secs(61);
  NostrHost restarted = testing::nostr_host(testing::nostr_config("alice"), true, stores);
  EXPECT_EQ(restarted.address, address);
  connect(restarted);
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(restarted.api->process());
    restarted.publish(relay);
    testing::nostr_host_clock()->advance_secs(61);
  }
  EXPECT_EQ(relay.count_of_kind(kClaimKind), 0U);
  EXPECT_EQ(relay.count_of_kind(kDeletionKind), 1U);
  EXPECT_EQ(relay.count_of_kind(kKeyPackageKind), 5U);  // cold contact stays on

  ASSERT_EQ(bob.api->resolve_username("alice"), true);
  bob.run_queries(relay);
  answers = bob.events->of_type("username_resolved");
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_NE(answers[1].find(R"("username":"alice","claims":[])"), std::string::npos) << answers[1];
}

TEST(NostrDirectory, AnAddressAloneOpensASessionAndLaterFramesUseThePeersOwnKey) {
  RelayStandIn relay;
  NostrHost alice = testing::nostr_host(encrypting_config("alice"));
  NostrHost carol = testing::nostr_host(encrypting_config("carol"));
  connect(alice);
  connect(carol);
  ASSERT_TRUE(alice.api->process());
  EXPECT_EQ(alice.publish(relay), 5U);  // cold contact: five key packages, no claim

  // Carol knows nothing of Alice but her address.
  platform::log::ScopedCapture logs;
  ASSERT_TRUE(carol.api->send_connection_request(alice.address, "Carol", std::nullopt, std::nullopt));
  for (int step = 0; step < 4; ++step) {
    round(carol, relay);
    round(alice, relay);
  }
  ASSERT_EQ(carol.queries.size(), 1U);
  EXPECT_NE(carol.queries[0].find(R"("kinds":[30443],"limit":5)"), std::string::npos);
  EXPECT_TRUE(carol.api->mls_has_session(alice.address));
  EXPECT_TRUE(alice.api->mls_has_session(carol.address));

  // Both now hold each other's Nostr key from the signed key-package
  // payloads: sealed messages both ways, none over the bootstrap leg and
  // no further look-up.
  const std::size_t bootstrap = logged(logs, "Unsealed a bootstrap-leg Nostr frame");
  EXPECT_GE(bootstrap, 1U);  // the request itself, sealed to the record-seal key
  const std::size_t lookups = carol.queries.size() + alice.queries.size();
  ASSERT_TRUE(carol.api->send_message(alice.address, "sealed", core::MessagePriority::Medium, std::nullopt));
  round(carol, relay);
  round(alice, relay);
  ASSERT_TRUE(alice.api->send_message(carol.address, "reply", core::MessagePriority::Medium, std::nullopt));
  round(alice, relay);
  round(carol, relay);
  EXPECT_EQ(logged(logs, "Unsealed a bootstrap-leg Nostr frame"), bootstrap);
  EXPECT_EQ(carol.queries.size() + alice.queries.size(), lookups);
  const auto received = alice.events->of_type("message_received");
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].find("sealed"), std::string::npos) << received[0];
  const auto replies = carol.events->of_type("message_received");
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_NE(replies[0].find("reply"), std::string::npos) << replies[0];
}

}  // namespace
}  // namespace velkor::ffi
