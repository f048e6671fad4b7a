// Sealed direct messages sent again: a resend by the retry pass, by an
// outbox flush or after a restart carries the ciphertext it had while that
// still opens at the peer, and a fresh one made from the plaintext the
// outbox entry keeps once the peer has opened more later messages than it
// keeps keys for, after the resends of the same pass that still open; a
// resend whose sealing fails carries the ciphertext it had. A new seal the
// links refuse for its size gives way to the bytes they took before while
// those still open at the peer; one refused otherwise waits as it is,
// spending no further key.
#include <gtest/gtest.h>

#include <algorithm>

#include "delivery/outbox.h"
#include "engine/fake_link.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/support/logged_count.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "reliability/ack_manager.h"
#include "sealed/envelope.h"
#include "transport/ingress.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

using platform::codec::Uuid;
using protocol::TransportType;

// The message a link frame carries.
core::Message decoded(ByteView frame) {
  transport::InboundQueue queue;
  EXPECT_TRUE(transport::push_received_bytes(queue, frame).has_value());
  return transport::pop_front(queue).value_or(core::Message{});
}

class SealedResendTest : public ::testing::Test {
 protected:
  // Alice and Bob with a confirmed session over Wi-Fi Direct.
  void SetUp() override {
    alice = add_mls_node(mesh, stores_a).user_id;
    bob = add_mls_node(mesh, stores_b).user_id;
    mesh.link_wifi(alice, bob);
    ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
    mesh.settle();
    ASSERT_TRUE(engine(alice).session_layer().confirmed_sessions.contains(bob));
    mesh.on_wifi_frame = [this](ByteView bytes) {
      core::Message message = decoded(bytes);
      if (message.id == sent_id) resent.push_back(std::move(message));
    };
  }

  Velkor& engine(const std::string& who) { return *mesh.node(who).engine; }

  // Alice's sealed message whose first frame is lost on the way.
  core::Message send_and_lose(std::string text) {
    auto id = engine(alice).send_message_core(bob, std::move(text), SendMessageOptions{});
    EXPECT_TRUE(id.has_value());
    sent_id = id.value_or(Uuid{});
    std::vector<core::Message> lost;
    while (auto frame = mesh.node(alice).wifi->get_next_message()) {
      if (!*frame) break;
      lost.push_back(decoded((*frame)->bytes));
    }
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_TRUE(lost.front().content.starts_with("__MLS_ENC__"));
    return lost.front();
  }

  // Lets the acknowledgement wait run out: the message waits for a retry.
  void time_out_the_wait() { mesh.tick_all(engine(alice).ack_manager().default_timeout_ms() + 1); }

  std::vector<std::string> delivered_to_bob() {
    std::vector<std::string> texts;
    for (const core::Message& m : mesh.node(bob).delivered) texts.push_back(m.content);
    return texts;
  }

  // Both sides lose the session between the lost send and its flush; with
  // `stale_mark` Alice still counts it confirmed, so sealing again fails.
  void resend_after_session_reset(bool stale_mark) {
    const core::Message lost = send_and_lose("reset secret");
    time_out_the_wait();
    engine(alice).teardown_session(bob);
    engine(bob).teardown_session(alice);
    if (stale_mark) engine(alice).session_layer().confirmed_sessions.insert(bob);
    platform::log::ScopedCapture capture;
    engine(alice).flush_outbox();
    mesh.route();
    mesh.receive_all();

    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent.front().content, lost.content);
    EXPECT_EQ(logged_count(capture.sink(), "Reseal for resend failed, sending the stored ciphertext"),
              stale_mark ? 1u : 0u);
    EXPECT_TRUE(delivered_to_bob().empty());
    EXPECT_EQ(engine(bob).decryption_queue().total_count(), 1u);
  }

  // Alice's "protocol.message.delivered" events for the message.
  std::size_t deliveries_reported_to_alice() {
    std::size_t count = 0;
    for (const ProtocolEvent& event : *mesh.node(alice).events) {
      const auto* delivered = event.get_if<ProtocolEvent::MessageDelivered>();
      count += delivered != nullptr && delivered->message_id == sent_id.to_string() ? 1 : 0;
    }
    return count;
  }

  // Alice again over the same storages on an Internet link that records
  // what it is handed; her start flushes the restored outbox.
  std::unique_ptr<Velkor> restart_alice(const std::shared_ptr<FakeLink>& link) {
    auto clock = std::make_shared<platform::time::ManualClock>();
    clock->set_unix_nanos(mesh.clock().now_unix_nanos());
    auto made = Velkor::create(mls_mesh_config(alice), clock);
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    std::unique_ptr<Velkor> restarted = std::move(*made);
    EXPECT_TRUE(restarted->initialize_mls(stores_a.secure, stores_a.state).has_value());
    restarted->transport_manager().register_transport(TransportType::Internet, link);
    EXPECT_TRUE(restarted->start().has_value());
    return restarted;
  }

  // Alice restarts after losing a sealed message, with its entry restored
  // with the plaintext or from a record written before the plaintext was
  // kept: the entry goes out as it was stored and Bob opens it.
  void expect_restart_resends_unchanged(bool kept_plaintext) {
    const core::Message lost = send_and_lose("restarted secret");
    if (!kept_plaintext) {
      delivery::OutboxEntry older = *engine(alice).outbox().find(lost.id);
      older.resend.reset();
      engine(alice).persist_outbox_entry(older);
    }
    auto link = std::make_shared<FakeLink>(TransportType::Internet);
    auto restarted = restart_alice(link);
    ASSERT_NE(restarted, nullptr);
    const delivery::OutboxEntry* entry = restarted->outbox().find(lost.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->resend.has_value(), kept_plaintext);

    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent.front().content, lost.content);
    mesh.inject_wifi(bob, alice, link->sent.front());
    mesh.receive_all();
    EXPECT_EQ(delivered_to_bob(), std::vector<std::string>{"restarted secret"});
  }

  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  std::string alice;
  std::string bob;
  Uuid sent_id;
  std::vector<core::Message> resent;  // frames of the message after its loss
};

TEST_F(SealedResendTest, TheRetryPassResendsTheStoredCiphertextWhileItStillOpens) {
  platform::log::ScopedCapture capture;
  const core::Message lost = send_and_lose("retried secret");
  time_out_the_wait();
  mesh.tick_all(60'000);
  for (const platform::log::Record& record : capture.sink().records()) {
    EXPECT_EQ(platform::log::StderrSink::format_line(record).find("retried secret"), std::string::npos);
  }

  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent.front().content, lost.content);
  EXPECT_EQ(delivered_to_bob(), std::vector<std::string>{"retried secret"});
  EXPECT_EQ(deliveries_reported_to_alice(), 1u);
}

// Bob opens more later messages than he keeps keys for behind the newest:
// the lost one would no longer open, so the flush seals it again.
TEST_F(SealedResendTest, AnOutboxFlushSealsAgainWhatThePeersWindowHasPassed) {
  constexpr int kLaterTexts = 40;
  const core::Message lost = send_and_lose("flushed secret");
  for (int i = 0; i < kLaterTexts; ++i) {
    ASSERT_TRUE(engine(alice).send_message_core(bob, "later " + std::to_string(i), SendMessageOptions{}).has_value());
  }
  mesh.settle();
  ASSERT_EQ(delivered_to_bob().size(), static_cast<std::size_t>(kLaterTexts));
  time_out_the_wait();
  ASSERT_TRUE(resent.empty());
  engine(alice).flush_outbox();
  mesh.settle();

  ASSERT_EQ(resent.size(), 1u);
  EXPECT_NE(resent.front().content, lost.content);
  EXPECT_EQ(delivered_to_bob().back(), "flushed secret");
  EXPECT_EQ(deliveries_reported_to_alice(), 1u);
}

// Alice loses two messages, seven apart, and Bob then opens so many later
// ones that the first lies 40 generations behind his newest, past the 32
// he keeps keys for, and the second exactly 32. One retry pass resends
// both: the second as it was, first, then the first sealed anew. Sealed
// anew ahead of the second, the first would have pushed it out of Bob's
// window too, and so on down a queue.
TEST_F(SealedResendTest, ARetryPassSendsTheFramesThatStillOpenBeforeThoseItSealsAnew) {
  const auto deliver_later = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(engine(alice).send_message_core(bob, "later " + std::to_string(i), SendMessageOptions{}).has_value());
    }
    mesh.settle();
  };
  const core::Message first = send_and_lose("first lost");
  deliver_later(7);
  mesh.clock().advance_millis(1'000);
  const core::Message second = send_and_lose("second lost");
  deliver_later(32);
  std::vector<core::Message> resends;
  mesh.on_wifi_frame = [&](ByteView bytes) {
    core::Message message = decoded(bytes);
    if (message.id == first.id || message.id == second.id) resends.push_back(std::move(message));
  };
  // The first's wait ends a second before the second's, so its resend
  // comes due first; both are due in the pass after.
  const std::uint64_t wait_ms = engine(alice).ack_manager().default_timeout_ms();
  mesh.tick_all(wait_ms - 500);
  mesh.tick_all(600);
  ASSERT_TRUE(resends.empty());
  mesh.tick_all(60'000);

  ASSERT_EQ(resends.size(), 2u);
  EXPECT_EQ(resends[0].id, second.id);
  EXPECT_EQ(resends[0].content, second.content);
  EXPECT_EQ(resends[1].id, first.id);
  EXPECT_NE(resends[1].content, first.content);
  const std::vector<std::string> texts = delivered_to_bob();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "first lost"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "second lost"), 1);
}

TEST_F(SealedResendTest, AfterASessionResetTheStoredCiphertextGoesAndTheReceiverParksIt) {
  resend_after_session_reset(false);
}

TEST_F(SealedResendTest, AConfirmedMarkThatOutlivedItsSessionFailsTheResealAndSendsTheStoredCiphertext) {
  resend_after_session_reset(true);
}

TEST_F(SealedResendTest, AfterARestartTheStoredCiphertextThatStillOpensIsResentUnchanged) {
  expect_restart_resends_unchanged(true);
}

TEST_F(SealedResendTest, AnEntryRestoredFromARecordWithoutPlaintextIsResentUnchanged) {
  expect_restart_resends_unchanged(false);
}

// Alice and Bob over BLE alone, sealing with the compact envelope. Over
// BLE a message is refused past 512 frames. Every transmission of Alice's
// text until links took as many as its first seal gets is lost; Alice then
// forgets that Bob takes the compact envelope, so that a resend sealed
// anew comes out in the JSON one, three times as long and too long for
// BLE. The text must still arrive: the bytes BLE took before go instead.
class SealedResendOverBle : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = add(stores_a);
    bob = add(stores_b);
    mesh.link_ble(alice, bob);
    ASSERT_TRUE(mesh.node(bob).engine->send_key_package(alice, false).has_value());
    mesh.settle();
    ASSERT_TRUE(sender().session_layer().confirmed_sessions.contains(bob));
    ASSERT_TRUE(sender().mls_state().capabilities.envelope_v1_peers.contains(bob));
  }

  std::string add(const MlsStores& stores) {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.sealed_envelope_enabled = true;
    MeshNode& node = mesh.add_node(address, config);
    EXPECT_TRUE(node.engine->initialize_mls(stores.secure, stores.state).has_value());
    return address;
  }
  Velkor& sender() { return *mesh.node(alice).engine; }

  void send_and_lose_the_first_seal() {
    const auto id = sender().send_message_core(bob, text, SendMessageOptions{});
    ASSERT_TRUE(id.has_value());
    sent_id = *id;
    const auto lose_what_alice_sent = [&] {
      bool any = false;
      while (auto fragment = mesh.node(alice).ble->get_next_fragment()) {
        if (!*fragment) break;
        any = true;
      }
      return any;
    };
    const std::uint32_t per_seal = sender().config().retry.max_retries / 2 + 1;
    std::uint32_t lost = lose_what_alice_sent() ? 1 : 0;
    for (int step = 0; step < 2'000 && lost < per_seal; ++step) {
      mesh.clock().advance_millis(1'000);
      ASSERT_TRUE(sender().process().has_value());
      if (lose_what_alice_sent()) ++lost;
    }
    ASSERT_EQ(lost, per_seal);
    sender().mls_state().capabilities.envelope_v1_peers.erase(bob);
  }

  bool failed() { return mesh.node(alice).count("protocol.message.failed") > 0; }

  // The generation of Alice's ratchet toward Bob a sealed frame of hers was made at.
  std::uint32_t generation_of(const core::Message& frame) {
    const auto envelope =
        sealed::decode_envelope_payload(std::string_view(frame.content).substr(sealed::kMlsEncPrefix.size()));
    EXPECT_TRUE(envelope.has_value());
    if (!envelope) return 0;
    auto guard = sender().mls_state().manager->read();
    EXPECT_TRUE(guard.has_value());
    if (!guard) return 0;
    auto sealing = (**guard)->sealing_in_session(bob, *envelope);
    EXPECT_TRUE(sealing.has_value() && sealing->has_value());
    return sealing && *sealing ? (*sealing)->generation : 0;
  }

  void expect_the_text_arrives() {
    for (int step = 0; step < 2'000 && mesh.node(bob).delivered.empty() && !failed(); ++step) mesh.tick_all(1'000);
    ASSERT_EQ(mesh.node(bob).delivered.size(), 1u);
    EXPECT_EQ(mesh.node(bob).delivered.front().content, text);
    EXPECT_FALSE(failed());
  }

  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  std::string alice;
  std::string bob;
  const std::string text = std::string(30'000, 'x');
  Uuid sent_id;
};

TEST_F(SealedResendOverBle, ANewSealTooLongForTheLinkGivesWayToTheStoredOne) {
  send_and_lose_the_first_seal();
  expect_the_text_arrives();
}

// The pass that seals anew finds a relay link too, which fails otherwise:
// the new seal waits as it is, and once the relay is gone BLE refuses it
// for its size, so the bytes BLE took before go instead and the text
// arrives rather than failing for its size.
TEST_F(SealedResendOverBle, ANewSealLeftWaitingGivesWayToTheStoredOneWhenTheLinkFindsItTooLarge) {
  send_and_lose_the_first_seal();
  auto relay = std::make_shared<FakeLink>(TransportType::Internet);
  relay->refuse_sends = true;
  relay->send_refusal = transport::TransportError::send_failed("relay hiccup");
  sender().transport_manager().register_transport(TransportType::Internet, relay);
  const transport::router::DorsRouter& router = sender().transport_manager().router();
  for (int step = 0; step < 2'000 && router.consecutive_failures(TransportType::Internet) == 0; ++step) {
    mesh.tick_all(1'000);
  }
  ASSERT_EQ(router.consecutive_failures(TransportType::Internet), 1u);
  ASSERT_TRUE(mesh.node(bob).delivered.empty());
  relay->set_status(transport::TransportStatus::Unavailable);
  expect_the_text_arrives();
}

// Bob leaves BLE range after the last transmission of the first seal,
// while a relay link is up that refuses every frame. The pass that seals
// the text anew finds no link for it; the new seal waits as it is, so the
// passes of the hour that follows spend no further key of Alice's ratchet
// toward Bob (each one spent pushes her later frames further ahead of what
// Bob opened). Once the relay takes frames again, it takes that seal.
TEST_F(SealedResendOverBle, ANewSealNoLinkTookWaitsAsItIsWithoutSealingAgain) {
  send_and_lose_the_first_seal();
  const std::uint32_t first_seal = generation_of(sender().outbox().find(sent_id)->message);
  mesh.node(alice).ble->remove_peer(bob);
  mesh.node(bob).ble->remove_peer(alice);
  auto relay = std::make_shared<FakeLink>(TransportType::Internet);
  relay->refuse_sends = true;
  relay->send_refusal = transport::TransportError::send_failed("relay down");
  sender().transport_manager().register_transport(TransportType::Internet, relay);
  for (int step = 0; step < 360; ++step) mesh.tick_all(10'000);
  EXPECT_GE(sender().transport_manager().router().consecutive_failures(TransportType::Internet), 5u);

  relay->refuse_sends = false;
  for (int step = 0; step < 600 && relay->sent.empty(); ++step) mesh.tick_all(1'000);
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(generation_of(relay->sent.front()), first_seal + 1);
}

}  // namespace
}  // namespace velkor::engine::testing
