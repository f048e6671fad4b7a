/*
 * Checks the records an engine keeps around each outgoing message, mostly by calling single steps
 * directly instead of sending. Messages come from the builders, which draw on one shared Lamport
 * clock, and are then placed by hand in the outbox, the retry queue or the acknowledgement
 * register. The capacity tests fill such a store and look at what gives way and which events
 * report it. The remaining tests cover the event for a change of link and the expiry of remembered
 * transport outcomes. A manual clock sets the ages, so the limits can be tested exactly.
 */
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "delivery/transport_outcomes.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/outbound/payload_path.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {
namespace {

using testing::OutboundFixture;
using protocol::TransportType;
using E = ProtocolEvent;

// All three builders advance the same counter, hence 1, 2 and 3 across them.
TEST(OutboundBuilders, TheThreeBuildersAgreeAndTickTheClock) {
  OutboundFixture f;
  auto a = f.engine->build_outbound_message("bob", "x", core::MessagePriority::Low, std::nullopt, std::nullopt);
  auto b = f.engine->build_message_with_app("bob", "x", core::MessagePriority::Low, std::nullopt, "other");
  auto c = f.engine->build_control_message("bob", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->lamport_clock, 1U);
  EXPECT_EQ(b->lamport_clock, 2U);
  EXPECT_EQ(c->lamport_clock, 3U);
  // With no app id given, the configured one is used, while an explicit one wins. In the same way
  // an absent priority becomes Medium.
  EXPECT_EQ(a->app_id, "chat");
  EXPECT_EQ(b->app_id, "other");
  EXPECT_EQ(c->priority, core::MessagePriority::Medium);
  EXPECT_EQ(a->priority, core::MessagePriority::Low);
  EXPECT_EQ(a->ttl, 8);
  EXPECT_EQ(a->sender, "alice");
  EXPECT_TRUE(a->requires_ack);
  EXPECT_EQ(a->timestamp, f.clock->now_unix_millis());

  // The recipient is refused as an identifier, and the failed build uses up no tick: the clock
  // still reads 3.
  auto refused = f.engine->build_control_message("a/b", "x", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::Core);
  EXPECT_EQ(f.engine->lamport_clock(), 3U);
}

// The clock is persisted every 64 ticks, not at 63.
TEST(OutboundBuilders, LamportClockIsPersistedEverySixtyFourTicks) {
  OutboundFixture f;
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(f.engine->build_control_message("bob", "x", std::nullopt, std::nullopt, std::nullopt));
  }
  EXPECT_EQ(f.engine->lamport_persisted(), 0U);
  ASSERT_TRUE(f.engine->build_control_message("bob", "x", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(f.engine->lamport_persisted(), 64U);
  // The second round brings the clock to 127 with 64 still stored, and the next tick stores 128.
  // This shows that the interval repeats and is not a single save.
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(f.engine->build_control_message("bob", "x", std::nullopt, std::nullopt, std::nullopt));
  }
  EXPECT_EQ(f.engine->lamport_persisted(), 64U);
  ASSERT_TRUE(f.engine->build_control_message("bob", "x", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(f.engine->lamport_persisted(), 128U);
}

TEST(OutboundBuilders, IdentifierAndSizeChecks) {
  EXPECT_TRUE(validate_user_id("bob").has_value());
  EXPECT_TRUE(validate_app_id(std::nullopt).has_value());
  // An absent app id is fine, but one that is given and empty is an error. The difference between
  // no value and an empty value has to survive up to this check.
  auto app = validate_app_id(std::string_view(""));
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().text().starts_with("Invalid app_id: Invalid app ID: "));
  // The limit is 256 KiB and inclusive: 262144 bytes pass and one more is refused.
  EXPECT_TRUE(validate_content_size(262144).has_value());
  EXPECT_FALSE(validate_content_size(262145).has_value());
}

TEST(OutboundBuilders, RichBodyAlwaysNamesTheContentType) {
  auto body = build_rich_body("look", protocol::RichSendExtras{}, core::ContentType::Image);
  ASSERT_TRUE(body.has_value());
  // The extras are empty, yet the content type is still written, and the JSON follows the marker
  // directly without a separator.
  EXPECT_EQ(*body, R"(__RICH_V1__{"text":"look","content_type":"image"})");
}

// A full outbox evicts the least recently sent entry once, reports it with
// its attempt count and gives the new message its entry.
TEST(OutboxCapacity, AFullOutboxEvictsOneEntryWithOneEvent) {
  OutboundFixture f;
  f.add_link(TransportType::Internet);
  f.start();
  std::vector<core::Message> sent;
  for (std::size_t n = 0; n < delivery::kOutboxCapacity; ++n) {
    sent.push_back(*f.engine->build_control_message("bob", "m", std::nullopt, std::nullopt, std::nullopt));
    // The 3 is the attempt count, which comes back below as the event's retry count. The
    // millisecond after each entry gives them distinct send times, so sent[0] is the least
    // recently sent.
    f.engine->outbox_upsert(sent.back(), TransportType::Internet, 3);
    f.clock->advance_millis(1);
  }
  // Gives the entry to be evicted a pending retry as well. Eviction must remove that too, or the
  // queue would go on naming a message the outbox no longer holds.
  f.engine->retry_queue().schedule_retry(sent[0], 1);
  f.events->clear();

  const core::Message newcomer = *f.engine->build_control_message("bob", "n", std::nullopt, std::nullopt, std::nullopt);
  f.engine->enforce_outbox_capacity(newcomer);
  EXPECT_EQ(f.engine->outbox().size(), delivery::kOutboxCapacity);
  EXPECT_EQ(f.engine->outbox().find(sent[0].id), nullptr);
  EXPECT_NE(f.engine->outbox().find(newcomer.id), nullptr);
  EXPECT_FALSE(f.engine->retry_queue().contains(sent[0].id.to_string()));
  ASSERT_EQ(f.count("protocol.message.failed"), 1U);
  const auto* failed = f.first<E::MessageFailed>();
  EXPECT_EQ(failed->message_id, sent[0].id.to_string());
  EXPECT_EQ(failed->reason, "Outbox capacity exceeded");
  EXPECT_EQ(failed->retry_count, 3U);
  // The loss is charged to the link the evicted entry was last sent on.
  EXPECT_EQ(f.engine->transport_manager().link_stats(TransportType::Internet)->failed, 1U);

  f.engine->enforce_outbox_capacity(newcomer);  // already held: nothing evicted
  EXPECT_EQ(f.count("protocol.message.failed"), 1U);
}

// The loop runs once more than the chunk capacity, so exactly one chunk is evicted. Chunks are
// counted apart from ordinary messages, which is why size() stays 0, and their eviction is silent.
TEST(OutboxCapacity, ChunkEvictionRaisesNothing) {
  OutboundFixture f;
  for (std::size_t n = 0; n <= delivery::kChunkOutboxCapacity; ++n) {
    core::Message chunk = *f.engine->build_control_message("bob", "c", std::nullopt, std::nullopt, std::nullopt);
    // The content type decides which of the two stores takes the message, so it is set before the
    // capacity call.
    chunk.content_type = core::ContentType::FileChunk;
    f.engine->enforce_outbox_capacity(chunk);
  }
  EXPECT_EQ(f.engine->outbox().chunk_size(), delivery::kChunkOutboxCapacity);
  EXPECT_EQ(f.engine->outbox().size(), 0U);
  EXPECT_TRUE(f.events->empty());
}

TEST(AckRegistration, SkipsUnwantedOrPendingAndReportsEvictions) {
  EngineConfig config = testing::valid_config();
  // With a single place in the register, every further registration has to either evict or be
  // refused.
  config.protocol.ack.max_pending_acks = 1;
  OutboundFixture f(config);
  f.start();
  core::Message low = *f.engine->build_control_message("bob", "a", core::MessagePriority::Low, std::nullopt, {});
  core::Message silent = *f.engine->build_control_message("bob", "b", std::nullopt, std::nullopt, {});
  silent.requires_ack = false;
  // False means that nothing was registered and is not an error. It is the answer both for a
  // message that wants no acknowledgement and for one already pending.
  EXPECT_FALSE(*f.engine->register_for_ack(silent));
  ASSERT_TRUE(f.engine->ack_manager().insert(low.id, std::nullopt, core::MessagePriority::Low).has_value());
  EXPECT_FALSE(*f.engine->register_for_ack(low));
  const core::Message next = *f.engine->build_control_message("bob", "c", std::nullopt, std::nullopt, {});
  // The newcomer has Medium priority by default and the holder Low, so the holder gives way. An
  // equal priority does not evict, as the refusal of `last` shows.
  EXPECT_TRUE(*f.engine->register_for_ack(next));
  ASSERT_EQ(f.count("protocol.ack.evicted"), 1U);
  const auto* evicted = f.first<E::AckEvicted>();
  EXPECT_EQ(evicted->message_id, low.id.to_string());
  EXPECT_EQ(evicted->priority, "Low");
  EXPECT_EQ(evicted->reason, "capacity");
  // A full register of equal priorities refuses with the reliability error.
  const core::Message last = *f.engine->build_control_message("bob", "d", std::nullopt, std::nullopt, {});
  auto refused = f.engine->register_for_ack(last);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::Reliability);
}

// The first argument is the link used before and the second the one used now. The same link twice,
// or no link now, raises nothing, whereas a first link after none does count as a switch and is
// reported with an empty `from`.
TEST(TransportSwitch, RaisedOnlyWhenAUsedLinkDiffers) {
  OutboundFixture f;
  f.start();
  ASSERT_TRUE(f.engine->report_transport_switch(TransportType::Internet, TransportType::Internet));
  ASSERT_TRUE(f.engine->report_transport_switch(TransportType::Internet, std::nullopt));
  EXPECT_TRUE(f.events->empty());
  ASSERT_TRUE(f.engine->report_transport_switch(std::nullopt, TransportType::Ble));
  ASSERT_EQ(f.count("protocol.transport.switched"), 1U);
  EXPECT_EQ(f.first<E::TransportSwitched>()->from, std::nullopt);
  EXPECT_EQ(f.first<E::TransportSwitched>()->to, "ble");
}

TEST(TransportOutcomes, MaintenancePrunesExpiredOutcomes) {
  OutboundFixture f;
  f.start();
  f.engine->transport_outcomes().record("bob", TransportType::Internet, false, false, f.clock->now_monotonic());
  // An outcome is kept at 599 s and gone at 600 s, so the limit itself already counts as expired.
  f.clock->advance_secs(599);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_TRUE(f.engine->transport_outcomes().contains("bob"));
  f.clock->advance_secs(1);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_FALSE(f.engine->transport_outcomes().contains("bob"));
}

}  // namespace
}  // namespace velkor::engine
