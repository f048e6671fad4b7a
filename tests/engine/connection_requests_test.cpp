/*
 * Follows connection requests from the calls that send them to the register that remembers them. A
 * sent request goes out as a prefixed high-priority message and leaves a record under its message
 * id; answers and cancellations use the same road but add no record. When the outbox later evicts
 * such a request, the record is removed, and the host is told only if the request was recent
 * enough. Calls refused along the way must leave no trace.
 */
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "delivery/sent_connection_requests.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"

namespace velkor::engine {
namespace {

using testing::OutboundFixture;
using protocol::TransportType;
using E = ProtocolEvent;

// A full outbox whose least recently sent entry is a connection request
// registered `age_secs` before the eviction.
TEST(ConnectionRequestRegister, EvictingARecentRequestReportsIt) {
  // The two ages sit on either side of the limit: a request 1,800 s old is still reported, one of
  // 1,801 s is not.
  struct Case {
    std::uint64_t age_secs;
    bool reported;
  };
  for (const Case c : {Case{1800, true}, Case{1801, false}}) {
    OutboundFixture f;
    f.start();
    std::vector<core::Message> sent;
    for (std::size_t n = 0; n < delivery::kOutboxCapacity; ++n) {
      sent.push_back(*f.engine->build_control_message("bob", "m", std::nullopt, std::nullopt, std::nullopt));
      f.engine->outbox_upsert(sent.back(), TransportType::Internet, 1);
      // One millisecond between entries gives each its own send time, which makes sent[0] the
      // least recently sent and so the one to be evicted.
      f.clock->advance_millis(1);
    }
    // Recorded after the loop, so the milliseconds spent filling the outbox don't count towards
    // the age, which is then exactly age_secs at the eviction.
    f.engine->sent_connection_requests().record(sent[0].id.to_string(), "bob", f.clock->now_monotonic());
    f.clock->advance_secs(c.age_secs);
    f.events->clear();
    platform::log::ScopedCapture capture;

    // The outbox already holds kOutboxCapacity entries, so making room for this further message
    // costs exactly one of them.
    f.engine->enforce_outbox_capacity(
        *f.engine->build_control_message("bob", "n", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(f.count("protocol.message.failed"), 1U);
    EXPECT_EQ(f.engine->sent_connection_requests().size(), 0U) << "the record is removed either way";
    ASSERT_EQ(f.count("protocol.connection.request_undeliverable"), c.reported ? 1U : 0U) << c.age_secs;
    EXPECT_EQ(testing::count_logs(capture.sink(), "Connection request undeliverable: outbox capacity exceeded"),
              c.reported ? 1U : 0U);
    if (!c.reported) continue;
    const auto* event = f.first<E::ConnectionRequestUndeliverable>();
    EXPECT_EQ(event->recipient, "bob");
    EXPECT_EQ(event->message_id, sent[0].id.to_string());
    EXPECT_EQ(event->reason, "outbox_capacity_exceeded");
  }
}

TEST(ConnectionRequests, ChecksComeInOrderAndNothingIsRegisteredOnARefusal) {
  OutboundFixture f;
  const std::string longest(4096, 'x');
  const std::string too_long(4097, 'x');
  // Each call drops the fault named by the one before, which exposes the order of the checks. Here
  // the recipient is empty, the text too long and the engine stopped, yet the recipient is what
  // gets reported; next comes the length, and last the run state, reached with a text of exactly
  // 4,096 bytes.
  auto invalid = f.engine->send_connection_request("", "Alice", std::nullopt, too_long);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().text().starts_with("Invalid recipient user ID: ")) << invalid.error().text();
  auto oversized = f.engine->send_connection_request("bob", "Alice", std::nullopt, too_long);
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().kind(), ProtocolError::Kind::InvalidArgument);
  EXPECT_EQ(oversized.error().text(), "initial_message exceeds 4096 bytes (got 4097)");
  auto stopped = f.engine->send_connection_request("bob", "Alice", std::nullopt, longest);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "Protocol not started");
  // The engine is still stopped here, so these three calls also check the recipient before the run
  // state.
  for (auto refused : {f.engine->accept_connection_request("", "Bob", std::nullopt),
                       f.engine->cancel_connection_request(""), f.engine->reject_connection_request("")}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Invalid recipient user ID: "));
  }
  EXPECT_EQ(f.engine->sent_connection_requests().size(), 0U);
  // A clock still at 0 shows that no refused call used up a logical timestamp.
  EXPECT_EQ(f.engine->lamport_clock(), 0U);
}

TEST(ConnectionRequests, ARequestIsSentAtHighPriorityAndRegistered) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto internet = f.add_link(TransportType::Internet);
  f.start();
  // The clock doesn't move during the send, so the time read here is the one expected inside the
  // message, digit for digit.
  const std::string now = std::to_string(f.clock->now_unix_millis());
  const std::vector<std::uint8_t> key_package{1, 2, 255};
  auto id = f.engine->send_connection_request("bob", "Alice", ByteView(key_package), std::string(4096, 'x'));
  ASSERT_TRUE(id.has_value()) << id.error().display();
  ASSERT_EQ(internet->sent.size(), 1U);
  const core::Message& request = internet->sent[0];
  EXPECT_EQ(request.id, *id);
  // The whole text is compared, which fixes the order of the fields too. Key package bytes are
  // written as a JSON array of numbers, and 255 shows that they are treated as unsigned.
  EXPECT_EQ(request.content, R"(__CONN_REQ__{"sender_name":"Alice","timestamp_ms":)" + now +
                                 R"(,"key_package":[1,2,255],"initial_message":")" + std::string(4096, 'x') + "\"}");
  EXPECT_EQ(request.priority, core::MessagePriority::High);
  EXPECT_TRUE(request.requires_ack);
  EXPECT_TRUE(f.engine->ack_manager().is_pending(*id));
  const delivery::SentConnectionRequest* record = f.engine->sent_connection_requests().find(id->to_string());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->recipient, "bob");
  EXPECT_EQ(record->sent_at, f.clock->now_monotonic());
  EXPECT_EQ(testing::count_logs(capture.sink(), "Sent connection request"), 1U);
}

// The answers and the cancellation go out like a request but leave the
// register alone; cancel and reject carry nothing but their prefix.
TEST(ConnectionRequests, AnswersAndCancellationsLeaveTheRegisterAlone) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto internet = f.add_link(TransportType::Internet);
  f.start();
  ASSERT_TRUE(f.engine->send_connection_request("bob", "Alice", std::nullopt, std::nullopt).has_value());
  const std::string now = std::to_string(f.clock->now_unix_millis());
  ASSERT_TRUE(f.engine->accept_connection_request("carol", "Alice", std::nullopt).has_value());
  ASSERT_TRUE(f.engine->cancel_connection_request("bob").has_value());
  ASSERT_TRUE(f.engine->reject_connection_request("dave").has_value());
  ASSERT_EQ(internet->sent.size(), 4U);
  // With no key package and no initial message, both fields are left out altogether instead of
  // being written as null.
  EXPECT_EQ(internet->sent[0].content, R"(__CONN_REQ__{"sender_name":"Alice","timestamp_ms":)" + now + "}");
  EXPECT_EQ(internet->sent[1].content, R"(__CONN_ACC__{"accepted_by_name":"Alice","timestamp_ms":)" + now + "}");
  EXPECT_EQ(internet->sent[2].content, "__CONN_CAN__");
  EXPECT_EQ(internet->sent[3].content, "__CONN_REJ__");
  EXPECT_EQ(internet->sent[3].recipient, "dave");
  for (const core::Message& m : internet->sent) EXPECT_EQ(m.priority, core::MessagePriority::High);
  // The one record is Bob's request: cancelling it sent a message but did not remove the record.
  EXPECT_EQ(f.engine->sent_connection_requests().size(), 1U);
  for (const char* line : {"Accepted connection request", "Cancelled connection request", "Rejected connection request"}) {
    EXPECT_EQ(testing::count_logs(capture.sink(), line), 1U) << line;
  }
}

}  // namespace
}  // namespace velkor::engine
