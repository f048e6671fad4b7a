/*
 * Drives the Nostr link from queueing to settlement on a manual clock. A frame is sent, drained as
 * a signed event and then pending until it is confirmed, reported as failed, expired, or settled
 * by leaving Available or stopping; metrics and captured log records show the outcome. Key-package
 * and discovery publications share that drain but are told apart by the prefix of their id, and
 * settle into lists that the caller takes. Other tests cover peer keys, the signing secret,
 * unsealing and the receive watermark.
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
using testing::message_to;
using testing::NostrLinkFixture;

TEST(NostrLink, ConstructionNeedsTheDerivedAddress) {
  NostrLinkFixture f;
  EXPECT_EQ(f.link->status(), TransportStatus::Unavailable);
  EXPECT_EQ(f.link->transport_type(), protocol::TransportType::Nostr);
  EXPECT_EQ(f.link->public_key_hex().size(), 64U);
  auto refused = NostrTransport::create("alice", f.clock, f.random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::ConfigurationError);
  EXPECT_TRUE(refused.error().text().starts_with("Nostr transport requires this device's derived address: "));
}

TEST(NostrLink, SendingNeedsAvailabilityAndAnAddressedRecipient) {
  NostrLinkFixture f;
  // The recipient is a valid address here, so the status alone causes the refusal.
  auto refused = f.link->send(message_to(address_of(2)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Transport not available: Nostr transport is Unavailable");

  f.link->set_status(TransportStatus::Available);
  auto username = f.link->send(message_to("alice"));
  ASSERT_FALSE(username);
  EXPECT_EQ(username.error().kind(), TransportError::Kind::PeerNotReachable);
  EXPECT_EQ(username.error().text(), "Nostr addresses peers by their derived address, and the recipient id is not one");
  EXPECT_EQ(f.notified, 0);

  for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(f.link->send(message_to(address_of(2), n)));
  EXPECT_EQ(f.notified, 3);
  EXPECT_EQ(f.link->metrics().queued_messages, 3U);
  // Three frames give 0.06, or 0.02 a frame, which puts full congestion at 50 frames. Sixty would
  // give 1.2, and the figure stops at 1.0 below.
  EXPECT_FLOAT_EQ(f.link->metrics().congestion, 0.06F);
  for (std::uint8_t n = 4; n <= 60; ++n) ASSERT_TRUE(f.link->send(message_to(address_of(2), n)));
  EXPECT_FLOAT_EQ(f.link->metrics().congestion, 1.0F);
  (void)f.next();  // the drain lowers neither figure
  EXPECT_EQ(f.link->metrics().queued_messages, 60U);
  EXPECT_FLOAT_EQ(f.link->metrics().congestion, 1.0F);
}

// Two ordinary frames, one key-package and one discovery publication
// handed out and pending.
void hand_out_four(NostrLinkFixture& f) {
  f.link->set_status(TransportStatus::Available);
  f.link->set_username_discovery_enabled(true);
  f.link->queue_key_package_publication("slot-a", Bytes{1, 2, 3});
  f.link->queue_discovery_claim("alice", "{}");
  // A failed ASSERT_TRUE leaves this helper but not the test that called it.
  ASSERT_TRUE(f.link->send(message_to(address_of(2), 1)));
  ASSERT_TRUE(f.link->send(message_to(address_of(2), 2)));
  // Nothing is confirmed after the four drains, so the four entries are still pending when the
  // helper returns.
  for (int i = 0; i < 4; ++i) (void)f.next();
}

TEST(NostrLink, LeavingAvailableSettlesEveryPendingFrame) {
  NostrLinkFixture f;
  hand_out_four(f);
  // Sent after the drains, so this frame stays queued; it is the one message counted in the log
  // texts below.
  ASSERT_TRUE(f.link->send(message_to(address_of(2), 3)));
  platform::log::ScopedCapture logs;
  f.link->set_status(TransportStatus::Disconnected);
  // Two of the four pending entries count as failures, the ordinary frames. The publications are
  // reported through the take_failed lists instead.
  EXPECT_EQ(f.link->metrics().failure_count, 2U);
  EXPECT_EQ(count_records(logs.sink(), "Nostr key-package publication did not reach a relay; the slot will be republished"), 1U);
  EXPECT_EQ(count_records(logs.sink(), "Nostr username discovery publication did not reach a relay; the claim will be republished"), 1U);
  EXPECT_EQ(count_records(logs.sink(), "Nostr transport disconnected with 1 messages in queue (will retry)"), 1U);
  EXPECT_EQ(f.link->take_failed_key_package_slots(), std::vector<std::string>{"slot-a"});
  EXPECT_EQ(f.link->take_failed_discovery_tags().size(), 1U);
  // Taking the list empties it, so a failed slot is handed to the caller once.
  EXPECT_TRUE(f.link->take_failed_key_package_slots().empty());

  logs.sink().clear();
  f.link->set_status(TransportStatus::Error);  // not from Available: nothing
  EXPECT_TRUE(logs.sink().records().empty());
  f.link->set_status(TransportStatus::Available);
  // Setting Available again changes nothing, yet it logs again, hence two records. The frame
  // queued before the disconnect is still counted in both.
  f.link->set_status(TransportStatus::Available);
  EXPECT_EQ(count_records(logs.sink(), "Nostr transport available, 1 messages pending in queue"), 2U);
}

TEST(NostrLink, StopSettlesPendingFramesAndDropsQueuedOnes) {
  NostrLinkFixture f;
  hand_out_four(f);
  ASSERT_TRUE(f.link->send(message_to(address_of(2), 3)));
  ASSERT_TRUE(f.link->stop());
  EXPECT_EQ(f.link->status(), TransportStatus::Disconnected);
  EXPECT_EQ(f.link->metrics().failure_count, 2U);  // the queued third is dropped uncounted
  // An empty queue is a success that holds no event, so the error and the event are checked
  // separately.
  auto drained = f.link->get_next_signed_event();
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);
}

TEST(NostrLink, ConfirmationsFailuresAndExpiry) {
  NostrLinkFixture f;
  f.link->set_status(TransportStatus::Available);
  ASSERT_TRUE(f.link->send(message_to(address_of(2), 1)));
  const std::string first = f.next().message_id;
  f.link->confirm_sent(first);
  // The rates are shares of the settled frames: 1 of 1 here, then 1 success and 3 failures give
  // 1/4 and 3/4. These values are exact in binary, so EXPECT_EQ works on the floats.
  EXPECT_EQ(f.link->metrics().success_rate, 1.0F);
  EXPECT_EQ(f.link->metrics().failure_rate, 0.0F);
  f.link->confirm_sent(first);  // settled already: no second success
  EXPECT_EQ(f.link->metrics().success_count, 1U);

  for (std::uint8_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(f.link->send(message_to(address_of(2), n)));
    f.link->report_send_failure(f.next().message_id);
  }
  EXPECT_EQ(f.link->metrics().success_rate, 0.25F);
  EXPECT_EQ(f.link->metrics().failure_rate, 0.75F);

  // Exactly 30 s is kept; 30.001 s expires at the next drain.
  ASSERT_TRUE(f.link->send(message_to(address_of(2), 5)));
  const std::string late = f.next().message_id;
  f.clock->advance_secs(30);
  // The drain has nothing to hand out here; it is called because it is what expires overdue
  // frames.
  ASSERT_TRUE(f.link->get_next_signed_event());
  EXPECT_EQ(f.link->metrics().failure_count, 3U);
  f.clock->advance_millis(1);
  ASSERT_TRUE(f.link->get_next_signed_event());
  EXPECT_EQ(f.link->metrics().failure_count, 4U);
  f.link->confirm_sent(late);  // after expiry: no count
  EXPECT_EQ(f.link->metrics().success_count, 1U);
}

TEST(NostrLink, PublicationReportsActWhetherOrNotPending) {
  NostrLinkFixture f;
  platform::log::ScopedCapture logs;
  // No publication was handed out: the prefix of the id is enough to act on, and the rest becomes
  // the tag or slot.
  f.link->confirm_sent("__nostr_disc__:tag-1");
  EXPECT_EQ(f.link->take_confirmed_discovery_tags(), std::vector<std::string>{"tag-1"});
  f.link->report_send_failure("__nostr_kp__:slot-9");
  EXPECT_EQ(f.link->take_failed_key_package_slots(), std::vector<std::string>{"slot-9"});
  // Deletion reports leave no log record and no metric, whichever way they go.
  f.link->report_send_failure("__nostr_del__:abc");
  f.link->confirm_sent("__nostr_del__:abc");
  EXPECT_EQ(logs.sink().records().size(), 1U);  // the slot warning only
  EXPECT_EQ(f.link->metrics(), TransportMetrics{});
}

TEST(NostrLink, FrameIdsParseInPrefixOrder) {
  using Kind = PublicationId::Kind;
  struct Case {
    std::string_view id;
    std::optional<PublicationId> parsed;
  };
  // One prefix is taken off the front and the rest is kept as it stands, even if it is empty or
  // looks like another prefix. An id without a full prefix gives nullopt.
  const Case cases[] = {
      {"__nostr_kp__:slot", PublicationId{Kind::KeyPackage, "slot"}},
      {"__nostr_kp__:", PublicationId{Kind::KeyPackage, ""}},
      {"__nostr_disc__:__nostr_kp__:x", PublicationId{Kind::Discovery, "__nostr_kp__:x"}},
      {"__nostr_del__:e1", PublicationId{Kind::Deletion, "e1"}},
      {"__nostr_kp_", std::nullopt},
      {"0b3f6c8e-0000-4000-8000-000000000000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicationId::parse(c.id), c.parsed) << c.id;
}

TEST(NostrLink, PeerKeys) {
  NostrLinkFixture f;
  const std::string upper(64, 'A');
  f.link->set_peer_key("bob", upper);
  EXPECT_EQ(f.link->peer_key("bob"), std::string(64, 'a'));
  platform::log::ScopedCapture logs;
  // One digit short, one too many, and the right length with a character that is not hex. The
  // empty user name below makes the fourth warning.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    f.link->set_peer_key("carol", bad);
  }
  f.link->set_peer_key("", std::string(64, 'b'));
  EXPECT_EQ(count_records(logs.sink(), "Ignoring malformed peer Nostr pubkey"), 4U);
  EXPECT_FALSE(f.link->peer_key("carol"));

  // Adds 999 users to bob, which fills the map at 1000. Replacing bob's key adds no entry; dave
  // would be number 1001, so the map is cleared first and dave is stored after that.
  for (int i = 1; i < 1000; ++i) f.link->set_peer_key("peer" + std::to_string(i), std::string(64, 'c'));
  f.link->set_peer_key("bob", std::string(64, 'd'));  // known user: replaced, no clearing
  EXPECT_EQ(f.link->peer_key("peer1"), std::string(64, 'c'));
  f.link->set_peer_key("dave", std::string(64, 'e'));
  EXPECT_EQ(count_records(logs.sink(), "Nostr peer key map at capacity; clearing"), 1U);
  EXPECT_FALSE(f.link->peer_key("bob"));
  EXPECT_EQ(f.link->peer_key("dave"), std::string(64, 'e'));
  f.link->forget_peer_key("dave");
  EXPECT_FALSE(f.link->peer_key("dave"));
}

TEST(NostrLink, TheUnsealedDrainIsAlwaysRefused) {
  NostrLinkFixture f;
  f.link->set_status(TransportStatus::Available);
  ASSERT_TRUE(f.link->send(message_to(address_of(2))));
  platform::log::ScopedCapture logs;
  // Both calls are refused alike but leave one log record between them.
  for (int i = 0; i < 2; ++i) {
    auto refused = f.link->get_next_message();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TransportError::Kind::ConfigurationError);
    EXPECT_EQ(refused.error().text().size(), 255U);
    EXPECT_TRUE(refused.error().text().ends_with(" relay message. The queued frame is untouched."));
  }
  EXPECT_EQ(logs.sink().records().size(), 1U);
  EXPECT_EQ(f.link->metrics().queued_messages, 1U);
  EXPECT_TRUE(f.link->get_next_signed_event());
}

TEST(NostrLink, InstallingTheSigningSecret) {
  NostrLinkFixture f;
  const std::string ephemeral = f.link->public_key_hex();
  // Fifteen bytes are below the minimum of 16; the secret is refused and the pair in use stays.
  EXPECT_FALSE(f.link->install_signing_secret(Bytes(15, 7)));
  EXPECT_EQ(f.link->public_key_hex(), ephemeral);
  ASSERT_TRUE(f.link->install_signing_secret(Bytes(32, 7)));
  EXPECT_EQ(f.link->public_key_hex(), nostr::derive_signing_keys(Bytes(32, 7))->public_key_hex());
}

TEST(NostrLink, UnsealingTriesTheSigningKeyThenTheAddressKey) {
  NostrLinkFixture f;
  ASSERT_TRUE(f.link->install_signing_secret(Bytes(32, 9)));
  const nostr::NostrKeys sender = *nostr::derive_signing_keys(Bytes(32, 5));
  const Bytes frame = *json_for_transport(message_to(f.own, 1));
  // Seals the frame from sender to the given public key. nip44_encrypt returns base64 text while
  // unsealing takes the raw payload, so it is decoded here.
  auto sealed_to = [&](const std::string& recipient_hex) {
    const Bytes recipient = *platform::codec::hex_decode(recipient_hex);
    auto key = nostr::nip44_conversation_key(sender, recipient);
    return *platform::codec::base64_decode(*nostr::nip44_encrypt(frame, key->view()));
  };
  platform::log::ScopedCapture logs;
  // The signing key opens this one and nothing is logged; the next frame needs the fallback to the
  // address key, which leaves a record.
  EXPECT_EQ(f.link->unseal_event_payload(sender.public_key_hex(), sealed_to(f.link->public_key_hex())), frame);
  EXPECT_TRUE(logs.sink().records().empty());
  EXPECT_EQ(f.link->unseal_event_payload(sender.public_key_hex(), sealed_to(f.link->record_seal_public_key_hex())),
            frame);
  EXPECT_EQ(count_records(logs.sink(), "Unsealed a bootstrap-leg Nostr frame"), 1U);

  // Sealed to someone else: returned as it is, then refused by the ingress.
  const Bytes foreign = sealed_to(sender.public_key_hex());
  EXPECT_EQ(f.link->unseal_event_payload(sender.public_key_hex(), foreign), foreign);
  EXPECT_EQ(count_records(logs.sink(), "Sealed Nostr frame did not unseal with either key"), 1U);
  // Dropping a frame is not an error to the caller: the call succeeds, and receive() then yields
  // no message.
  ASSERT_TRUE(f.link->on_data_received(foreign));
  EXPECT_EQ(count_records(logs.sink(),
                          "Sealed Nostr frame reached the unsealed receive path; dropping. Callers must unseal via "
                          "unseal_event_payload() first."),
            1U);
  EXPECT_FALSE(*f.link->receive());

  // One byte above 1 MiB (1024 * 1024 = 1048576). The leading 2 makes it look sealed, so it is the
  // size that stops it.
  Bytes huge(1048577, 0);
  huge[0] = 2;
  EXPECT_EQ(f.link->unseal_event_payload(sender.public_key_hex(), huge).size(), huge.size());
  EXPECT_EQ(count_records(logs.sink(), "Oversized sealed Nostr frame; not attempting to unseal"), 1U);

  // Not sealed: 98 bytes starting with 2, 99 starting with 3.
  Bytes short_two(98, 0);
  // A payload is taken as sealed when it starts with 2 and has at least 99 bytes, the least NIP-44
  // allows: 1 version, 32 nonce, 34 ciphertext and 32 MAC bytes. Each of these two inputs misses
  // one condition by the smallest step.
  short_two[0] = 2;
  Bytes long_three(99, 0);
  long_three[0] = 3;
  EXPECT_EQ(f.link->unseal_event_payload(sender.public_key_hex(), short_two), short_two);
  EXPECT_EQ(f.link->unseal_event_payload(sender.public_key_hex(), long_three), long_three);
  logs.sink().clear();
  // Not taken as sealed, so it is read as a plain message and fails there.
  ASSERT_TRUE(f.link->on_data_received(long_three));
  EXPECT_EQ(count_records(logs.sink(), "Error deserializing message, dropping bad data"), 1U);
  ASSERT_TRUE(f.link->on_data_received(frame));
  EXPECT_EQ((*f.link->receive())->id, message_to(f.own, 1).id);
}

TEST(NostrLink, ReceiveWatermark) {
  NostrLinkFixture f;
  const auto now = static_cast<std::int64_t>(f.clock->now_unix_secs());
  EXPECT_FALSE(f.link->advance_receive_watermark(0));
  EXPECT_FALSE(f.link->advance_receive_watermark(-5));
  EXPECT_FALSE(f.link->receive_watermark());
  ASSERT_TRUE(f.link->advance_receive_watermark(1000));
  struct Case {
    std::int64_t at;
    bool moves;
  };
  // The order matters, as each accepted time becomes the new floor. A time must be above the
  // watermark and at most 900 seconds ahead of the clock: now + 901 is refused, now + 900 moves
  // it, and now itself is then behind.
  for (const Case c : {Case{999, false}, Case{1000, false}, Case{1001, true}, Case{now + 901, false},
                       Case{now + 900, true}, Case{now, false}}) {
    EXPECT_EQ(f.link->advance_receive_watermark(c.at), c.moves) << c.at;
  }
  EXPECT_EQ(f.link->receive_watermark(), now + 900);
}

}  // namespace
}  // namespace velkor::transport
