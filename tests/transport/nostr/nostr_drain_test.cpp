/*
 * Checks how a Nostr link turns queued work into signed relay events, one event per drain.
 * Messages, key packages, username claims and retractions go in through separate queueing calls,
 * and the tests then drain the link and compare the order, kind, tags and decrypted content of
 * what comes out. An event that has been drained stays pending, so a later disconnect can report
 * it as failed; deletions are the exception. Settings such as frame sealing are read again at the
 * drain, so changing them between send and drain alters the event that is built.
 */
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

// A message to `peer` whose serialized form has exactly `size` bytes.
core::Message message_of_payload(const std::string& peer, std::uint8_t n, std::size_t size) {
  const std::size_t bare = json_for_transport(message_to(peer, n, ""))->size();
  return message_to(peer, n, std::string(size - bare, 'a'));
}

// Counts the decimal digits of the event's date. The size floor allows one digit for the date, so
// a test expecting an exact size adds this count minus one: a ten-digit date adds 9 bytes.
std::uint64_t created_at_digits(const std::string& relay_message) {
  return testing::event_of(relay_message).find("created_at")->as_number().token.size();
}

struct DrainFixture : NostrLinkFixture {
  std::string peer = address_of(2);
  DrainFixture() { link->set_status(TransportStatus::Available); }
};

TEST(NostrDrain, SealedFrameToAKnownKeyNeedsNoLookup) {
  DrainFixture f;
  const nostr::NostrKeys bob = *nostr::derive_signing_keys(Bytes(32, 4));
  // With the key set before the send, the frame is sealed straight to it, which is why no look-up
  // is queued further down.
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
  // This seal pair is derived from the peer's address alone, so a sender can seal to it before
  // learning the peer's real key.
  const nostr::NostrKeys seal = *nostr::derive_record_seal_keys(f.peer);
  EXPECT_TRUE(open_with(seal, first.relay_message));
  // One look-up for both frames (the second finds it queued).
  auto query = f.link->get_next_query();
  ASSERT_TRUE(query && *query);
  // The look-up was caused by an address, so it carries no username.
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
  // A plain frame is signed with the link's own key, so the relay sees who sent it.
  EXPECT_EQ(text_member(event.relay_message, "pubkey"), f.link->public_key_hex());
  EXPECT_EQ(*platform::codec::base64_decode(text_member(event.relay_message, "content")),
            *json_for_transport(message_to(f.peer, 1)));
  EXPECT_EQ(testing::event_of(event.relay_message).find("tags")->to_json(),
            "[[\"p\",\"" + *nostr::routing_tag_for_address(f.peer) + "\"]]");
  EXPECT_EQ(event.relay_message.size(),
            frame_relay_message_floor(json_for_transport(message_to(f.peer, 1))->size(), false) +
                created_at_digits(event.relay_message) - 1);
}

TEST(NostrDrain, RelayMessageLimit) {
  // The limit is inclusive: 65536 bytes pass and one more is refused.
  auto at_limit = within_relay_limit(std::string(65536, 'x'));
  ASSERT_TRUE(at_limit);
  auto over = within_relay_limit(std::string(65537, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Message too large: 65537 bytes exceeds limit of 65536 bytes");
}

// A send whose relay message would exceed the limit whatever its date is
// refused. A queued frame found over it at the drain is dropped at once and
// kept for the engine to fail, and the next one goes out.
TEST(NostrDrain, AnOversizedFrameIsRefusedAtSendOrDroppedAtOnceAtTheDrain) {
  DrainFixture f;
  // At this size no padding is added, and the sealed payload of 41,027 bytes becomes 54,704 base64
  // characters. One more byte pads to 49,152, whose payload needs 65,628 characters, already over
  // the 65,536 limit before any other field is counted.
  constexpr std::size_t kSealedMost = 40960;  // NIP-44 pads 40,961 bytes to 49,152
  const auto refused = f.link->send(message_of_payload(f.peer, 1, kSealedMost + 1));
  ASSERT_FALSE(refused);
  // The error reports the floor, the smallest size the relay message could have, since no event
  // has been built at this point.
  EXPECT_EQ(refused.error(), TransportError::too_large(frame_relay_message_floor(kSealedMost + 1, true),
                                                       kNostrRelayMessageLimit));
  ASSERT_TRUE(f.link->send(message_of_payload(f.peer, 1, kSealedMost)));
  const std::string fits = f.next().relay_message;
  EXPECT_EQ(fits.size(), frame_relay_message_floor(kSealedMost, true) + created_at_digits(fits) - 1);
  EXPECT_LE(fits.size(), kNostrRelayMessageLimit);

  // Queued plain, drained sealed: over the limit only at the drain.
  f.link->set_seal_frames(false);
  // Plain, 45,000 bytes make 60,000 base64 characters and fit. Sealed, they pad to 49,152 and no
  // longer do, so flipping the switch after the send produces a frame that only the drain can
  // reject.
  const core::Message big = message_of_payload(f.peer, 2, 45000);
  ASSERT_TRUE(f.link->send(big));
  f.link->set_seal_frames(true);
  ASSERT_TRUE(f.link->send(message_to(f.peer, 3)));
  platform::log::ScopedCapture logs;
  // A single drain both drops the big frame and returns the message behind it, so the caller sees
  // no error for the dropped one.
  EXPECT_EQ(f.next().message_id, message_to(f.peer, 3).id.to_string());
  const std::vector<UnsendableMessage> dropped = f.link->take_unsendable();
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(dropped[0].message_id, big.id);
  EXPECT_EQ(dropped[0].reason.kind(), TransportError::Kind::MessageTooLarge);
  // Taking the list empties it, so the engine is told about each dropped message once.
  EXPECT_TRUE(f.link->take_unsendable().empty());
  EXPECT_EQ(f.link->metrics().failure_count, 1U);
  EXPECT_EQ(count_records(logs.sink(), "Nostr event dropped permanently; it will not be published"), 1U);
}

// The first two failures leave the frame queued and the failure count at 0. The third removes it
// and raises the count to 1, so the fourth drain succeeds with nothing to return.
TEST(NostrDrain, AFrameThatFailsToBuildIsTriedThreeTimes) {
  DrainFixture f;
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Set again on every pass because it covers a single failed draw.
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
  // The failed draw hits message 1. The same drain call moves on and builds message 2, so the
  // error is not returned while another frame can go out.
  f.random.fail_next = 1;
  EXPECT_EQ(f.next().message_id, message_to(f.peer, 2).id.to_string());
  // The failed one kept its place at the front.
  EXPECT_EQ(f.next().message_id, message_to(f.peer, 1).id.to_string());
}

TEST(NostrDrain, SourcesInPriorityOrder) {
  DrainFixture f;
  // Claims are dropped unless this switch is on, so it has to come before the claim is queued.
  f.link->set_username_discovery_enabled(true);
  ASSERT_TRUE(f.link->send(message_to(f.peer, 1)));
  f.link->queue_discovery_claim("alice", R"({"v":1})");
  f.link->queue_key_package_publication("slot-1", Bytes{7, 7});
  // Each of the three queueing calls notified once.
  EXPECT_EQ(f.notified, 3);

  // Events come out in the reverse of the order they were queued here: key package, then claim,
  // then message. Priority goes by source and not by age.
  const NostrOutboundEvent key_package = f.next();
  EXPECT_EQ(key_package.message_id, "__nostr_kp__:slot-1");
  EXPECT_EQ(kind_of(key_package.relay_message), nostr::kKindKeyPackage);
  // The key package is sealed to a pair derived from the link's own address, so anyone who has
  // that address can open it.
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
  // Three events were pending but the count rises by one. The key package and the claim are
  // reported through their own lists above.
  EXPECT_EQ(f.link->metrics().failure_count, 1U);
}

TEST(NostrDrain, ARetractionGoesOutAsATombstoneThenItsDeletion) {
  DrainFixture f;
  // Username discovery has not been switched on here, yet the retraction is still queued: unlike a
  // claim, it does not depend on that switch.
  f.link->queue_discovery_retraction("alice", R"({"v":1,"retracted":true})");
  f.link->queue_key_package_publication("slot-1", Bytes{1});
  const std::string tag = *nostr::discovery_tag_for_username("alice");
  EXPECT_EQ(f.next().message_id, "__nostr_kp__:slot-1");
  const NostrOutboundEvent tombstone = f.next();
  EXPECT_EQ(*open_with(*nostr::derive_discovery_seal_keys("alice"), tombstone.relay_message),
            testing::bytes_of(R"({"v":1,"retracted":true})"));
  // Queued between the tombstone and its deletion to show that the two are separate drains: a key
  // package can overtake the deletion.
  f.link->queue_key_package_publication("slot-2", Bytes{2});
  EXPECT_EQ(f.next().message_id, "__nostr_kp__:slot-2");
  const NostrOutboundEvent deletion = f.next();
  // The deletion's message id is built from its own event id, while a claim's is built from the
  // discovery tag.
  EXPECT_EQ(deletion.message_id, "__nostr_del__:" + deletion.event_id);
  EXPECT_EQ(kind_of(deletion.relay_message), nostr::kKindDeletion);
  // The "a" tag names the claim by kind, public key and discovery tag, so the deletion covers the
  // record at that address and not one particular event id.
  EXPECT_EQ(testing::event_of(deletion.relay_message).find("tags")->to_json(),
            "[[\"a\",\"30777:" + f.link->public_key_hex() + ":" + tag + "\"],[\"k\",\"30777\"]]");
  // Never pending: reports about it change nothing.
  f.link->report_send_failure(deletion.message_id);
  f.link->set_status(TransportStatus::Available);
  f.link->set_status(TransportStatus::Disconnected);
  // The single tag comes from the tombstone, which was still pending when the link disconnected.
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
  // Replaces the text of alice's waiting claim but keeps its place, so "second" still comes out
  // ahead of bob's entry and "first" is not sent.
  f.link->queue_discovery_claim("alice", "second");
  // A retraction takes over the waiting claim of the same username, so "bob's" never leaves the
  // queue and the tombstone goes out in its place.
  f.link->queue_discovery_retraction("bob", "gone");
  const nostr::NostrKeys alice = *nostr::derive_discovery_seal_keys("alice");
  const nostr::NostrKeys bob = *nostr::derive_discovery_seal_keys("bob");
  EXPECT_EQ(*open_with(alice, f.next().relay_message), testing::bytes_of("second"));
  EXPECT_EQ(*open_with(bob, f.next().relay_message), testing::bytes_of("gone"));
  // Only bob was retracted, so one deletion follows the two records and the queue is then empty.
  EXPECT_EQ(kind_of(f.next().relay_message), nostr::kKindDeletion);
  EXPECT_FALSE(*f.link->get_next_signed_event());
}

// A second publication for a slot replaces the first, but unlike a discovery entry it moves to the
// back: slots 1, 2, 1 with bytes 1, 2, 3 drain as 2, then 3.
TEST(NostrDrain, KeyPackagePublications) {
  DrainFixture f;
  f.link->queue_key_package_publication("slot-1", Bytes{1});
  f.link->queue_key_package_publication("slot-2", Bytes{2});
  f.link->queue_key_package_publication("slot-1", Bytes{3});  // replaces, to the back
  const nostr::NostrKeys seal = *nostr::derive_record_seal_keys(f.own);
  EXPECT_EQ(*open_with(seal, f.next().relay_message), Bytes{2});
  EXPECT_EQ(*open_with(seal, f.next().relay_message), Bytes{3});
  // Key packages depend on the cold contact switch, so nothing comes out for slot-3.
  f.link->set_cold_contact_enabled(false);
  f.link->queue_key_package_publication("slot-3", Bytes{4});
  EXPECT_FALSE(*f.link->get_next_signed_event());
}

}  // namespace
}  // namespace velkor::transport
