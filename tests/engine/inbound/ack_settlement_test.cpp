// Acknowledgement settlement: the metadata readers as tables, the sender
// check, and the three ways an acknowledged message can be found.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "delivery/outbox.h"
#include "delivery/sent_connection_requests.h"
#include "engine/inbound/ack_metadata.h"
#include "engine/outbound_fixture.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;

// The reader returns 0 for whatever isn't a whole decimal number that fits in eight bits: absent
// or empty text, a lone sign, a leading space, trailing letters, a second plus. One leading plus
// and leading zeros are accepted, so "+7", "7" and "007" all read as 7. The twenty nines are 10^20
// - 1, whose low byte is 255, so a reader that merely kept the low byte would fail that row.
TEST(AckMetadata, HopCountTable) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint8_t>> rows = {
      {"+7", 7},  {"7", 7},  {"007", 7}, {"255", 255}, {"256", 0}, {"-1", 0},  {"+", 0},
      {"-", 0},   {"", 0},   {"1a", 0},  {" 1", 0},    {"++1", 0}, {"99999999999999999999", 0},
      {std::nullopt, 0},
  };
  for (const auto& [text, expected] : rows) {
    // The absent row gets a word of its own, since an empty trace would look the same as the row
    // for "".
    SCOPED_TRACE(text ? std::string(*text) : "absent");
    EXPECT_EQ(parse_ack_hop_count(text), expected);
  }
}

TEST(AckMetadata, TransportTable) {
  // Names match whatever their case, and Wi-Fi Direct is known both with and without its hyphen.
  // Absent, empty and unknown names all fall back to Ble, so a Ble result alone doesn't show that
  // a name was recognised.
  const std::vector<std::pair<std::optional<std::string_view>, TransportType>> rows = {
      {"wIfI-DiReCt", TransportType::WifiDirect}, {"wifiDirect", TransportType::WifiDirect},
      {"INTERNET", TransportType::Internet},      {"nostr", TransportType::Nostr},
      {"reticulum", TransportType::Reticulum},    {"carrier pigeon", TransportType::Ble},
      {"", TransportType::Ble},                   {std::nullopt, TransportType::Ble},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text ? std::string(*text) : "absent");
    EXPECT_EQ(parse_ack_transport(text), expected);
  }
}

// The message to settle is named by the ack_for metadata, not by the acknowledgement's own id. The
// default link is deliberately not Ble, the one link the fixture adds, so a test can tell the
// named link from the one that carried the message.
core::Message ack_from(std::string sender, std::string ack_for, std::string hops = "2",
                       std::string link = "wifi-direct") {
  auto builder = core::Message::builder(std::move(sender), "alice", "chat");
  builder.requires_ack(false)
      .set_metadata("ack_for", std::move(ack_for))
      .set_metadata("ack_hop_count", std::move(hops))
      .set_metadata("ack_transport", std::move(link));
  return core::Message::build(std::move(builder));
}

struct SettlementFixture : OutboundFixture {
  std::shared_ptr<FakeLink> ble;
  // As a member it is built before the constructor body runs, so it also holds what add_link and
  // start() log. A test that expects silence has to clear the sink first.
  platform::log::ScopedCapture capture;

  SettlementFixture() {
    ble = add_link(TransportType::Ble, {"bob"});
    start();
  }

  // Clears the events of the send itself, so that later counts cover the settlement alone. The
  // check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
  // value.
  platform::codec::Uuid send_to_bob() {
    auto sent = engine->send_message_core("bob", "hello", {});
    EXPECT_TRUE(sent.has_value());
    events->clear();
    return *sent;
  }
};

TEST(AckSettlement, SettlesThePendingMessageAndCreditsTheNamedLink) {
  SettlementFixture f;
  const platform::codec::Uuid id = f.send_to_bob();
  ASSERT_NE(f.engine->outbox().find(id), nullptr);
  // The latency is the clock's movement between send and acknowledgement, so this step is what
  // makes it exactly 250 ms below.
  f.clock->advance_millis(250);

  f.engine->settle_acknowledgement(ack_from("bob", id.to_string()));
  ASSERT_EQ(f.count("protocol.message.delivered"), 1U);
  const auto* delivered = f.first<ProtocolEvent::MessageDelivered>();
  EXPECT_EQ(delivered->message_id, id.to_string());
  EXPECT_EQ(delivered->latency_ms, 250U);
  EXPECT_EQ(delivered->hop_count, 2);
  // The acknowledgement said "wifi-direct"; the event carries the parsed link's own spelling, not
  // the text received.
  EXPECT_EQ(delivered->transport, "wifiDirect");
  EXPECT_FALSE(f.engine->ack_manager().is_pending(id));
  EXPECT_EQ(f.engine->outbox().find(id), nullptr);
  // The fixture has no Wi-Fi Direct link, so these figures can only come from the name in the
  // acknowledgement.
  const transport::LinkStats* stats = f.engine->transport_manager().link_stats(TransportType::WifiDirect);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->acked, 1U);
  // With a single sample the averages equal that sample, which is why exact float comparison works
  // here.
  EXPECT_EQ(stats->latency_avg, 250.0F);
  EXPECT_EQ(stats->hop_avg, 2.0F);

  // A second acknowledgement finds nothing left to settle.
  f.engine->settle_acknowledgement(ack_from("bob", id.to_string()));
  EXPECT_EQ(f.count("protocol.message.delivered"), 1U);
}

TEST(AckSettlement, AnAcknowledgementFromSomeoneElseChangesNothing) {
  SettlementFixture f;
  const platform::codec::Uuid id = f.send_to_bob();
  // The message went to bob, so carol can't settle it: it stays both awaited and in the outbox,
  // and the refusal is logged once.
  f.engine->settle_acknowledgement(ack_from("carol", id.to_string()));
  EXPECT_EQ(f.count("protocol.message.delivered"), 0U);
  EXPECT_TRUE(f.engine->ack_manager().is_pending(id));
  EXPECT_NE(f.engine->outbox().find(id), nullptr);
  EXPECT_EQ(count_logs(f.capture.sink(), "Ignoring an acknowledgement from someone this message was not sent to"), 1U);
}

TEST(AckSettlement, AnUnreadableIdIsIgnoredSilently) {
  SettlementFixture f;
  const platform::codec::Uuid id = f.send_to_bob();
  // The fixture and the send may already have logged something, and the last check wants no record
  // at all.
  f.capture.sink().clear();
  // The third id is a valid one with a character too many, which shows that the whole text must
  // parse and not just its beginning.
  for (const std::string& bad : std::vector<std::string>{"", "not-a-uuid", id.to_string() + "0"}) {
    f.engine->settle_acknowledgement(ack_from("bob", bad));
  }
  EXPECT_TRUE(f.events->empty());
  EXPECT_TRUE(f.engine->ack_manager().is_pending(id));
  EXPECT_TRUE(f.capture.sink().records().empty());
}

TEST(AckSettlement, AnIdPendingButUnknownToTheOutboxSettles) {
  SettlementFixture f;
  core::Message tracked = core::Message::build(core::Message::builder("alice", "bob", "chat").content("x"));
  ASSERT_TRUE(f.engine->register_for_ack(tracked).value());
  ASSERT_EQ(f.engine->outbox().find(tracked.id), nullptr);
  // The message is addressed to bob, yet dave's acknowledgement settles it: with no outbox entry
  // for the id, being awaited is enough.
  f.engine->settle_acknowledgement(ack_from("dave", tracked.id.to_string()));
  EXPECT_EQ(f.count("protocol.message.delivered"), 1U);
  EXPECT_FALSE(f.engine->ack_manager().is_pending(tracked.id));
}

// A message deferred after every link refused it is never awaited, but a
// neighbour may still carry it: its acknowledgement must settle it, or it
// keeps retrying until its lifetime ends although delivered.
TEST(AckSettlement, ADeferredCarriedMessageSettles) {
  SettlementFixture f;
  // Both refusals must be set before the send, so that the message goes straight to the retry
  // queue and is never awaited.
  f.ble->refused_peers.insert("bob");
  f.ble->refuse_sends = true;
  auto sent = f.engine->send_message_core("bob", "carried", {});
  ASSERT_TRUE(sent.has_value());
  const platform::codec::Uuid id = *sent;
  ASSERT_NE(f.engine->outbox().find(id), nullptr);
  ASSERT_FALSE(f.engine->ack_manager().is_pending(id));
  ASSERT_EQ(f.engine->retry_queue().stats().total, 1U);
  f.events->clear();

  f.engine->settle_acknowledgement(ack_from("bob", id.to_string(), "3", "ble"));
  ASSERT_EQ(f.count("protocol.message.delivered"), 1U);
  EXPECT_EQ(f.first<ProtocolEvent::MessageDelivered>()->hop_count, 3);
  EXPECT_EQ(f.engine->outbox().find(id), nullptr);
  // Emptying the outbox alone wouldn't do; the queued retry has to go too, or the message would be
  // sent again.
  EXPECT_EQ(f.engine->retry_queue().stats().total, 0U);
  EXPECT_EQ(count_logs(f.capture.sink(), "Unawaited message was delivered after all; settling from its acknowledgement"),
            1U);
}

TEST(AckSettlement, AParkedDirectMessageSettlesOnceFromItsAcknowledgement) {
  SettlementFixture f;
  const platform::codec::Uuid id = f.send_to_bob();
  // Parking ends the wait for an acknowledgement, so the settlement below can't find the message
  // among the pending ones.
  f.engine->park_unreachable_dm(id, "bob", 1, /*stored=*/true);
  ASSERT_FALSE(f.engine->ack_manager().is_pending(id));
  ASSERT_TRUE(f.engine->parked_peers().contains("bob"));
  f.events->clear();

  f.engine->settle_acknowledgement(ack_from("bob", id.to_string(), "+1", "ble"));
  ASSERT_EQ(f.count("protocol.message.delivered"), 1U);
  EXPECT_EQ(f.first<ProtocolEvent::MessageDelivered>()->transport, "ble");
  EXPECT_EQ(f.engine->outbox().find(id), nullptr);
  EXPECT_EQ(count_logs(f.capture.sink(), "Parked DM was delivered after all; settling from its acknowledgement"), 1U);

  // The first acknowledgement removed the outbox entry, so a repeat raises no second event.
  f.engine->settle_acknowledgement(ack_from("bob", id.to_string()));
  EXPECT_EQ(f.count("protocol.message.delivered"), 1U);
}

TEST(AckSettlement, AConnectionRequestIsNoOutboxEntryToResendUntilItsAcknowledgement) {
  SettlementFixture f;
  auto sent = f.engine->send_connection_request("bob", "Alice", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  const platform::codec::Uuid id = *sent;
  ASSERT_NE(f.engine->outbox().find(id), nullptr);
  // The outbox does hold the request, but this lookup withholds it because the request has its own
  // tracker. Settling clears both places.
  EXPECT_EQ(f.engine->outbox_entry_for(id), nullptr);

  f.engine->settle_acknowledgement(ack_from("bob", id.to_string()));
  EXPECT_EQ(f.count("protocol.message.delivered"), 1U);
  EXPECT_EQ(f.engine->sent_connection_requests().find(id.to_string()), nullptr);
  EXPECT_EQ(f.engine->outbox().find(id), nullptr);
}

TEST(AckSettlement, OutboxEntryForLeavesConnectionRequestsAndWelcomesToTheirTrackers) {
  SettlementFixture f;
  const platform::codec::Uuid ordinary = f.send_to_bob();
  auto request = f.engine->send_connection_request("carol", "Alice", std::nullopt, std::nullopt);
  ASSERT_TRUE(request.has_value());
  // A Welcome whose frame also has an outbox entry.
  core::Message welcome = f.engine->outbox().find(ordinary)->message;
  // The Welcome starts as a copy of the ordinary message, so it needs a fresh id; otherwise both
  // rows would look up the same entry.
  welcome.id = platform::codec::Uuid::v4();
  welcome.recipient = "dave";
  welcome.content = "__MLS_WELCOME__{}";
  ASSERT_TRUE(f.engine->create_welcome_lifecycle("dave", "g1", welcome, "test"));
  delivery::OutboxEntry welcome_entry;
  welcome_entry.message = welcome;
  f.engine->outbox().restore_entry(welcome_entry);

  // The two flags are separate so that a null from outbox_entry_for can be told apart: the entry
  // exists but is left to its tracker, or there is none.
  struct Row {
    std::string_view name;
    platform::codec::Uuid id;
    bool in_outbox;
    bool reported;
  };
  const std::vector<Row> rows = {
      {"connection request", *request, true, false},
      {"tracked Welcome", welcome.id, true, false},
      {"ordinary message", ordinary, true, true},
      {"unknown id", platform::codec::Uuid::v4(), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(f.engine->outbox().find(row.id) != nullptr, row.in_outbox);
    const delivery::OutboxEntry* found = f.engine->outbox_entry_for(row.id);
    EXPECT_EQ(found != nullptr, row.reported);
    if (found != nullptr) {
      EXPECT_EQ(found->message.id, row.id);
    }
  }
}

}  // namespace
}  // namespace velkor::engine::testing
