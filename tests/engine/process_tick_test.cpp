#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine/outbound/send_options.h"
#include "engine/sessions/session_layer_state.h"
#include "fake_link.h"
#include "fixtures.h"
#include "platform/log/log.h"
#include "protocol/decryption_queue/persist_pending_decrypt.h"
#include "reliability/ack_manager.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/custody/custody_store.h"
#include "reliability/mesh_relay.h"
#include "reliability/retry_queue.h"
#include "support/logged_count.h"
#include "transport/transport_manager.h"

namespace velkor::engine {
namespace {

using platform::codec::Uuid;
using reliability::custody::CustodyEntry;
using testing::EngineFixture;
using testing::logged_count;

Uuid id(std::uint8_t n) {
  Uuid uuid;
  uuid.bytes[15] = n;
  return uuid;
}

constexpr std::uint64_t kLongLifetimeMs = 86'400'000;

class ProcessTickTest : public ::testing::Test {
 protected:
  std::int64_t now_ms() const { return fixture_.clock->now_unix_millis(); }
  reliability::custody::CustodyReceipts& receipts() { return fixture_.engine->custody_receipts(); }
  reliability::custody::CustodyStore& store() { return fixture_.engine->custody(); }

  // `custodian` holds message `n` until `until_ms`.
  void held_until(std::uint8_t n, std::string_view custodian, std::int64_t until_ms) {
    receipts().record(id(n), custodian, static_cast<std::uint64_t>(until_ms - now_ms()), now_ms(), now_ms(),
                      kLongLifetimeMs);
  }

  // A frame this device took into custody at `accepted_at_ms`.
  void take(std::uint8_t n, std::int64_t accepted_at_ms) {
    CustodyEntry entry;
    entry.message.id = id(n);
    entry.message.sender = "bob";
    entry.message.recipient = "carol";
    entry.depositor = "bob";
    entry.custody_class = "data";
    entry.accepted_at_ms = accepted_at_ms;
    store().insert(std::move(entry));
  }

  EngineFixture fixture_;
};

TEST_F(ProcessTickTest, StoppedOrPausedTickDoesNothing) {
  held_until(1, "bob", now_ms());
  fixture_.clock->advance_secs(120);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 1U);

  ASSERT_TRUE(fixture_.engine->start().has_value());
  ASSERT_TRUE(fixture_.engine->pause().has_value());
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 1U);

  // The sweep clock did not move while paused: the first running tick sweeps.
  ASSERT_TRUE(fixture_.engine->resume().has_value());
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(receipts().empty());
}

TEST_F(ProcessTickTest, CustodiansArePrunedOnlyOnTheSixtySecondGate) {
  ASSERT_TRUE(fixture_.engine->start().has_value());
  const std::int64_t sweep_ms = now_ms() + 60'000;
  held_until(1, "bob", sweep_ms);            // deadline equal to the sweep's now: removed
  held_until(1, "carol", sweep_ms + 1);      // still counts
  held_until(2, "dave", sweep_ms - 1'000);   // every custodian expired: the message goes

  fixture_.clock->advance_millis(59'999);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 2U);

  fixture_.clock->advance_millis(1);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  ASSERT_EQ(receipts().size(), 1U);
  ASSERT_NE(receipts().custodians(id(1)), nullptr);
  EXPECT_EQ(receipts().custodians(id(1))->size(), 1U);
  EXPECT_TRUE(receipts().custodians(id(1))->contains("carol"));

  // The gate restarts at the sweep: two ticks 30 s apart prune nothing.
  fixture_.clock->advance_secs(30);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  fixture_.clock->advance_secs(29);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 1U);
  fixture_.clock->advance_secs(1);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(receipts().empty());
}

TEST_F(ProcessTickTest, SweepExpiresHeldFramesPastTheirHold) {
  const std::int64_t hold_ms = static_cast<std::int64_t>(store().config().hold_ms);
  ASSERT_TRUE(fixture_.engine->start().has_value());
  const std::int64_t sweep_ms = now_ms() + 60'000;
  take(1, sweep_ms - hold_ms);      // age equal to the hold: stays
  take(2, sweep_ms - hold_ms - 1);  // one millisecond older: expires
  fixture_.clock->advance_secs(60);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(store().holds(id(1)));
  EXPECT_FALSE(store().holds(id(2)));
  EXPECT_EQ(store().stats().expired, 1U);
}

TEST_F(ProcessTickTest, EraseCustodyDropsHeldFramesTheirRedeliveriesAndCounters) {
  take(1, now_ms());
  take(2, now_ms());
  store().count_taken();
  held_until(3, "dave", now_ms() + 60'000);
  auto& queue = fixture_.engine->mesh_relay().forward_queue;
  reliability::QueuedRelayFrame redelivery;  // a queued copy of a held frame
  redelivery.redelivery_neighbor = "erin";
  reliability::QueuedRelayFrame relayed;  // someone else's frame passing through
  relayed.arrival_peer = "frank";
  queue.push_back(redelivery);
  queue.push_back(relayed);

  ASSERT_TRUE(fixture_.engine->erase_custody());
  EXPECT_TRUE(store().empty());
  EXPECT_EQ(store().stats(), reliability::custody::CustodyStats{});
  EXPECT_TRUE(receipts().empty());
  ASSERT_EQ(queue.size(), 1U);
  EXPECT_EQ(queue.front().arrival_peer, std::optional<std::string>("frank"));

  // Custody stays usable under the same settings.
  take(4, now_ms());
  EXPECT_EQ(store().stats().held_entries, 1U);
}

constexpr std::int64_t kTickStartNanos = 1'700'000'000'000'000'000;

core::Message message_to(std::string recipient, std::uint8_t n, std::string content = "hello") {
  core::Message m;
  m.id = id(n);
  m.sender = "alice";
  m.recipient = std::move(recipient);
  m.app_id = "chat";
  m.content = std::move(content);
  m.requires_ack = true;
  return m;
}

// A started engine on one Internet link whose events also become log lines,
// so one capture shows the duties' own lines and events in the order they
// happened.
struct TickEngine {
  explicit TickEngine(EngineConfig config) : fixture(std::move(config)) {
    fixture.clock->set_unix_nanos(kTickStartNanos);
    engine().transport_manager().register_transport(protocol::TransportType::Internet, link);
    engine().on_event([](ProtocolEvent event) {
      std::string line = "event " + std::string(event.name());
      if (const auto* failed = event.get_if<ProtocolEvent::MessageFailed>()) line += ": " + failed->reason;
      platform::log::debug("tick-order", std::move(line));
    });
    EXPECT_TRUE(engine().start().has_value());
  }
  Velkor& engine() { return *fixture.engine; }

  void due_retry(std::uint8_t n) {
    ASSERT_TRUE(engine().retry_queue().enqueue(message_to("bob", n), 0, 0).has_value());
  }
  void due_welcome(const std::string& peer) {
    ASSERT_TRUE(engine().create_welcome_lifecycle(peer, "g1", message_to(peer, 40, "__MLS_WELCOME__{}"), "test"));
    engine().session_layer().welcome_lifecycles.at(peer).next_retry_at_ns = fixture.clock->now_unix_nanos();
  }

  EngineFixture fixture;
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>(protocol::TransportType::Internet);
};

EngineConfig tick_config() {
  EngineConfig config = testing::valid_config();
  config.protocol.retry.pending_message_max_lifetime_ms = 60'000;
  return config;
}

// The lines of the capture that are among `wanted`, in capture order.
std::vector<std::string> lines_among(const platform::log::CaptureSink& sink, const std::vector<std::string>& wanted) {
  std::vector<std::string> kept;
  for (const auto& record : sink.records()) {
    if (std::ranges::find(wanted, record.message) != wanted.end()) kept.push_back(record.message);
  }
  return kept;
}

TEST(TickOrder, DutiesRunInTheirFixedOrder) {
  TickEngine t(tick_config());
  Velkor& engine = t.engine();
  // A peer last seen more than half an hour before the tick; the wall clock
  // keeps its start so the other duties' dates stay as set below.
  engine.known_peers()["ghost"] = t.fixture.clock->now_monotonic();
  t.fixture.clock->advance_secs(1800);
  t.fixture.clock->set_unix_nanos(kTickStartNanos);
  const auto hold_ms = static_cast<std::int64_t>(engine.custody().config().hold_ms);
  CustodyEntry held;
  held.message = message_to("carol", 1);
  held.depositor = "carol";
  held.custody_class = "data";
  held.accepted_at_ms = t.fixture.clock->now_unix_millis() - hold_ms;
  engine.custody().insert(std::move(held));

  t.link->refuse_sends = true;  // the resend fails, the Welcome is still attempted
  t.due_retry(2);
  t.due_welcome("dave");
  ASSERT_TRUE(engine.ack_manager().track(id(3), 1'000).has_value());  // nothing in the outbox behind it

  core::Message undecryptable = message_to("alice", 4, "__MLS_ENC__{}");
  undecryptable.sender = "carol";
  protocol::persist_pending_decrypt(engine.decryption_queue(), engine.config().encryption.pending_queue, engine,
                                    "carol", undecryptable, protocol::TransportType::Ble);

  PayloadRequest waiting;
  waiting.recipient = "erin";
  waiting.content = "hello";
  waiting.message_id = id(5);
  waiting.send_label = "test";
  ASSERT_TRUE(engine.queue_pending_message(waiting).has_value());

  delivery::OutboxEntry stale;
  stale.message = message_to("frank", 6);
  stale.first_sent_at = stale.last_sent_at = kTickStartNanos - 30LL * 86'400 * 1'000'000'000;
  engine.outbox().restore_entry(stale);

  t.fixture.clock->advance_secs(61);
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(engine.process().has_value());

  const std::vector<std::string> in_order = {
      "Expired held frames at the end of their hold",
      "Processed retry queue entries",
      "event protocol.welcome.send_attempted",
      "event protocol.message.failed: Message missing from outbox (cannot retry)",
      "event protocol.message.decryption_failed",
      "Evicting stale known peers",
      "event protocol.message.failed: Pending session lifetime exceeded",
      "event protocol.message.failed: Outbox lifetime exceeded",
  };
  EXPECT_EQ(lines_among(capture.sink(), in_order), in_order);
}

// A full acknowledgement table keeps the due resend off the link (it waits
// for a later retry) and the tick goes on to the Welcome time-outs.
TEST(TickOrder, AFullAcknowledgementTableHoldsTheResendAndTheTickGoesOn) {
  EngineConfig config = tick_config();
  config.protocol.ack.max_pending_acks = 1;
  TickEngine t(std::move(config));
  Velkor& engine = t.engine();
  ASSERT_TRUE(engine.ack_manager().track(id(9), 3'600'000).has_value());  // fills the table
  t.due_retry(2);
  t.due_welcome("dave");
  platform::log::ScopedCapture capture;

  ASSERT_TRUE(engine.process().has_value());
  EXPECT_TRUE(std::none_of(t.link->sent.begin(), t.link->sent.end(),
                          [](const core::Message& frame) { return frame.recipient == "bob"; }))
      << "a resend whose wait the table refuses stays off the link";
  EXPECT_EQ(engine.retry_queue().size(), 1U);
  EXPECT_EQ(logged_count(capture.sink(), "event protocol.welcome.send_attempted"), 1U);
}

}  // namespace
}  // namespace velkor::engine
