#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "delivery/sent_connection_requests.h"
#include "outbound_fixture.h"

namespace velkor::engine {
namespace {

using testing::OutboundFixture;
using transport::TransportType;
using E = ProtocolEvent;

// A full outbox whose least recently sent entry is a connection request
// registered `age_secs` before the eviction.
TEST(ConnectionRequestRegister, EvictingARecentRequestReportsIt) {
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
      f.clock->advance_millis(1);
    }
    f.engine->sent_connection_requests().record(sent[0].id.to_string(), "bob", f.clock->now_monotonic());
    f.clock->advance_secs(c.age_secs);
    f.events->clear();
    platform::log::ScopedCapture capture;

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

}  // namespace
}  // namespace velkor::engine
