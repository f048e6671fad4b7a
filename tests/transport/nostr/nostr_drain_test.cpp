#include <gtest/gtest.h>

#include "core/message_json.h"
#include "nostr_link_fixture.h"
#include "transport/ingress.h"
#include "transport/nostr/nostr_event_builders.h"
#include "transport/transport_test_support.h"

namespace velkor::transport {
namespace {

using testing::address_of;
using testing::count_records;
using testing::kind_of;
using testing::message_to;
using testing::NostrLinkFixture;
using testing::open_with;
using testing::text_member;

struct DrainFixture : NostrLinkFixture {
  std::string peer = address_of(2);
  DrainFixture() { link->set_status(TransportStatus::Available); }
};

TEST(NostrDrain, SealedFrameToAKnownKeyNeedsNoLookup) {
  DrainFixture f;
  const nostr::NostrKeys bob = *nostr::derive_signing_keys(Bytes(32, 4));
  f.link->set_peer_key(f.peer, bob.public_key_hex());
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  const NostrOutboundEvent event = f.next();
  EXPECT_EQ(event.message_id, message_to(f.peer, 1).id.to_string());
  EXPECT_EQ(kind_of(event.relay_message), nostr::kKindSealedFrame);
  EXPECT_EQ(text_member(event.relay_message, "id"), event.event_id);
  EXPECT_EQ(*open_with(bob, event.relay_message), *json_for_transport(message_to(f.peer, 1)));
  EXPECT_FALSE(*f.link->get_next_query());
  EXPECT_TRUE(nostr::verify_event(testing::event_of(event.relay_message)));
}

TEST(NostrDrain, SealedFrameToAnUnknownKeyTakesTheBootstrapLeg) {
  DrainFixture f;
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  ASSERT_TRUE(f.link->send(message_to(f.peer, 2)));
  const NostrOutboundEvent first = f.next();
  (void)f.next();
  const nostr::NostrKeys seal = *nostr::derive_record_seal_keys(f.peer);
  EXPECT_TRUE(open_with(seal, first.relay_message));
  // One look-up for both frames (the second finds it queued).
  auto query = f.link->get_next_query();
  ASSERT_TRUE(query && *query);
  EXPECT_FALSE((*query)->username);
  EXPECT_FALSE(*f.link->get_next_query());
  // The receiving link opens it on its bootstrap leg.
  auto receiver = f.make(f.peer);
  const auto payload = *platform::codec::base64_decode(text_member(first.relay_message, "content"));
  EXPECT_EQ(receiver->unseal_event_payload(text_member(first.relay_message, "pubkey"), payload),
            *json_for_transport(message_to(f.peer, 1)));
}

TEST(NostrDrain, PlainFramesWhenSealingIsOff) {
  DrainFixture f;
  f.link->set_seal_frames(false);
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  const NostrOutboundEvent event = f.next();
  EXPECT_EQ(kind_of(event.relay_message), nostr::kKindPlainFrame);
  EXPECT_EQ(text_member(event.relay_message, "pubkey"), f.link->public_key_hex());
  EXPECT_EQ(*platform::codec::base64_decode(text_member(event.relay_message, "content")),
            *json_for_transport(message_to(f.peer, 1)));
  EXPECT_EQ(testing::event_of(event.relay_message).find("tags")->to_json(),
            "[[\"p\",\"" + *nostr::routing_tag_for_address(f.peer) + "\"]]");
}

TEST(NostrDrain, RelayMessageLimit) {
  auto at_limit = within_relay_limit(std::string(65536, 'x'));
  ASSERT_TRUE(at_limit);
  auto over = within_relay_limit(std::string(65537, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Message too large: 65537 bytes exceeds limit of 65536 bytes");
}

TEST(NostrDrain, AnOversizedFrameIsDroppedAtOnceAndTheNextOneGoesOut) {
  DrainFixture f;
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1, std::string(70000, 'a'))));
  ASSERT_TRUE(f.link->send(message_to(f.peer, 2)));
  platform::log::ScopedCapture logs;
  EXPECT_EQ(f.next().message_id, message_to(f.peer, 2).id.to_string());
  EXPECT_EQ(f.link->metrics().failure_count, 1U);
  EXPECT_EQ(count_records(logs.sink(), "Nostr event dropped permanently; it will not be published"), 1U);
}

TEST(NostrDrain, AFrameThatFailsToBuildIsTriedThreeTimes) {
  DrainFixture f;
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    f.random.fail_next = 1;  // the ephemeral key of this attempt
    auto drained = f.link->get_next_signed_event();
    ASSERT_FALSE(drained) << attempt;
    EXPECT_EQ(drained.error().kind(), TransportError::Kind::CryptoError);
    EXPECT_EQ(f.link->metrics().failure_count, attempt == 3 ? 1U : 0U);
  }
  auto empty = f.link->get_next_signed_event();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(NostrDrain, AFailedFrameDoesNotHideTheOnesBehindIt) {
  DrainFixture f;
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  ASSERT_TRUE(f.link->send(message_to(f.peer, 2)));
  f.random.fail_next = 1;
  EXPECT_EQ(f.next().message_id, message_to(f.peer, 2).id.to_string());
  // The failed one kept its place at the front.
  EXPECT_EQ(f.next().message_id, message_to(f.peer, 1).id.to_string());
}

TEST(NostrDrain, SourcesInPriorityOrder) {
  DrainFixture f;
  f.link->set_username_discovery_enabled(true);
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  f.link->queue_discovery_claim("alice", R"({"v":1})");
  f.link->queue_key_package_publication("slot-1", Bytes{7, 7});
  EXPECT_EQ(f.notified, 3);

  const NostrOutboundEvent key_package = f.next();
  EXPECT_EQ(key_package.message_id, "__nostr_kp__:slot-1");
  EXPECT_EQ(kind_of(key_package.relay_message), nostr::kKindKeyPackage);
  EXPECT_EQ(*open_with(*nostr::derive_record_seal_keys(f.own), key_package.relay_message), (Bytes{7, 7}));
  const NostrOutboundEvent claim = f.next();
  const std::string tag = *nostr::discovery_tag_for_username("alice");
  EXPECT_EQ(claim.message_id, "__nostr_disc__:" + tag);
  EXPECT_EQ(kind_of(claim.relay_message), nostr::kKindUsernameClaim);
  EXPECT_EQ(f.next().message_id, message_to(f.peer, 1).id.to_string());

  // All three are pending: a disconnect settles them.
  f.link->set_status(TransportStatus::Disconnected);
  EXPECT_EQ(f.link->take_failed_key_package_slots(), std::vector<std::string>{"slot-1"});
  EXPECT_EQ(f.link->take_failed_discovery_tags(), std::vector<std::string>{tag});
  EXPECT_EQ(f.link->metrics().failure_count, 1U);
}

TEST(NostrDrain, ARetractionGoesOutAsATombstoneThenItsDeletion) {
  DrainFixture f;
  f.link->queue_discovery_retraction("alice", R"({"v":1,"retracted":true})");
  f.link->queue_key_package_publication("slot-1", Bytes{1});
  const std::string tag = *nostr::discovery_tag_for_username("alice");
  EXPECT_EQ(f.next().message_id, "__nostr_kp__:slot-1");
  const NostrOutboundEvent tombstone = f.next();
  EXPECT_EQ(*open_with(*nostr::derive_discovery_seal_keys("alice"), tombstone.relay_message),
            testing::bytes_of(R"({"v":1,"retracted":true})"));
  f.link->queue_key_package_publication("slot-2", Bytes{2});
  EXPECT_EQ(f.next().message_id, "__nostr_kp__:slot-2");
  const NostrOutboundEvent deletion = f.next();
  EXPECT_EQ(deletion.message_id, "__nostr_del__:" + deletion.event_id);
  EXPECT_EQ(kind_of(deletion.relay_message), nostr::kKindDeletion);
  EXPECT_EQ(testing::event_of(deletion.relay_message).find("tags")->to_json(),
            "[[\"a\",\"30777:" + f.link->public_key_hex() + ":" + tag + "\"],[\"k\",\"30777\"]]");
  // Never pending: reports about it change nothing.
  f.link->report_send_failure(deletion.message_id);
  f.link->set_status(TransportStatus::Available);
  f.link->set_status(TransportStatus::Disconnected);
  EXPECT_EQ(f.link->take_failed_discovery_tags(), std::vector<std::string>{tag});
}

TEST(NostrDrain, DiscoveryQueueKeepsOneEntryPerUsername) {
  DrainFixture f;
  f.link->queue_discovery_claim("alice", "first");  // discovery off: dropped
  EXPECT_EQ(f.notified, 0);
  EXPECT_FALSE(*f.link->get_next_signed_event());
  f.link->set_username_discovery_enabled(true);
  f.link->set_cold_contact_enabled(false);  // discovery needs both switches
  f.link->queue_discovery_claim("alice", "first");
  EXPECT_FALSE(*f.link->get_next_signed_event());
  f.link->set_cold_contact_enabled(true);
  f.link->queue_discovery_claim("alice", "first");
  f.link->queue_discovery_claim("bob", "bob's");
  f.link->queue_discovery_claim("alice", "second");
  f.link->queue_discovery_retraction("bob", "gone");
  const nostr::NostrKeys alice = *nostr::derive_discovery_seal_keys("alice");
  const nostr::NostrKeys bob = *nostr::derive_discovery_seal_keys("bob");
  EXPECT_EQ(*open_with(alice, f.next().relay_message), testing::bytes_of("second"));
  EXPECT_EQ(*open_with(bob, f.next().relay_message), testing::bytes_of("gone"));
  EXPECT_EQ(kind_of(f.next().relay_message), nostr::kKindDeletion);
  EXPECT_FALSE(*f.link->get_next_signed_event());
}

TEST(NostrDrain, KeyPackagePublications) {
  DrainFixture f;
  f.link->queue_key_package_publication("slot-1", Bytes{1});
  f.link->queue_key_package_publication("slot-2", Bytes{2});
  f.link->queue_key_package_publication("slot-1", Bytes{3});  // replaces, to the back
  const nostr::NostrKeys seal = *nostr::derive_record_seal_keys(f.own);
  EXPECT_EQ(*open_with(seal, f.next().relay_message), Bytes{2});
  EXPECT_EQ(*open_with(seal, f.next().relay_message), Bytes{3});
  f.link->set_cold_contact_enabled(false);
  f.link->queue_key_package_publication("slot-3", Bytes{4});
  EXPECT_FALSE(*f.link->get_next_signed_event());
}

}  // namespace
}  // namespace velkor::transport
