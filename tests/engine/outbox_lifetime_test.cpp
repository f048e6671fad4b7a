/*
 * Checks when an outbox entry is given up and what the host is told about it, on a clock moved by
 * hand. An ordinary entry expires one lifetime after its last send or four after its first, but
 * not while its acknowledgement is awaited, so most tests end that wait before they move the
 * clock. They then look at the entry just short of a limit and again on it. Messages pushed by a
 * relay, connection requests and file chunks each have rules of their own. Expiry runs either
 * within process() or by calling expire_outbox_lifetimes() directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "delivery/outbox.h"
#include "delivery/sent_connection_requests.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;
using E = ProtocolEvent;

constexpr std::uint64_t kLifetimeMs = 60'000;

EngineConfig lifetime_config(std::uint64_t lifetime_ms) {
  EngineConfig config = testing::valid_config();
  config.protocol.retry.outbox_max_lifetime_ms = lifetime_ms;
  return config;
}

// A started engine on one Internet link with a short outbox lifetime and
// one accepted message to bob.
struct LifetimeFixture : OutboundFixture {
  explicit LifetimeFixture(std::uint64_t lifetime_ms = kLifetimeMs) : OutboundFixture(lifetime_config(lifetime_ms)) {
    add_link(TransportType::Internet);
    start();
    dm = *engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt);
    // Events from the start and the first send are dropped, so the tests count from zero.
    events->clear();
  }

  void tick_after_millis(std::uint64_t millis) {
    clock->advance_millis(millis);
    ASSERT_TRUE(engine->process().has_value());
  }

  // Keeps the entry's last send fresh, as a resend does.
  void resend_now() { engine->outbox_upsert(engine->outbox().find(dm)->message, TransportType::Internet, 1); }

  // Names the fixture's message in the outbox and the acknowledgement manager and, as text, in the
  // events.
  platform::codec::Uuid dm;
};

TEST(OutboxLifetime, EntryExpiresExactlyOneLifetimeAfterItsLastSend) {
  LifetimeFixture f;
  f.engine->ack_manager().acknowledge(f.dm);
  // One nanosecond short of 60 s, that is 59,999,999,999 ns; the limit itself already counts as
  // expired.
  f.clock->advance_nanos(kLifetimeMs * 1'000'000 - 1);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_NE(f.engine->outbox().find(f.dm), nullptr);

  f.clock->advance_nanos(1);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_EQ(f.engine->outbox().find(f.dm), nullptr);
  ASSERT_EQ(f.count("protocol.message.failed"), 1U);
  const auto* failed = f.first<E::MessageFailed>();
  EXPECT_EQ(failed->message_id, f.dm.to_string());
  EXPECT_EQ(failed->reason, "Outbox lifetime exceeded");
  EXPECT_EQ(failed->retry_count, 1U);
}

TEST(OutboxLifetime, AwaitedAcknowledgementKeepsTheEntry) {
  LifetimeFixture f;
  // The wait is reported as timed out, not dropped: it still counts.
  f.engine->ack_manager().set_attempt(f.dm, 0);
  // Five lifetimes make 300 s, past both the 60 s since the last send and the 240 s since the
  // first, so only the wait can be holding the entry.
  for (int i = 0; i < 5; ++i) {
    f.clock->advance_millis(kLifetimeMs);
    (void)f.engine->ack_manager().collect_timed_out();
    f.engine->expire_outbox_lifetimes();
  }
  EXPECT_NE(f.engine->outbox().find(f.dm), nullptr);
  EXPECT_EQ(f.count("protocol.message.failed"), 0U);
}

TEST(OutboxLifetime, ResentEntryExpiresFourLifetimesAfterItsFirstSend) {
  LifetimeFixture f;
  f.engine->ack_manager().acknowledge(f.dm);
  // Three steps of 59,999 ms bring the entry to an age of 179,997 ms, each one just within the
  // last-send limit.
  for (int i = 0; i < 3; ++i) {
    f.clock->advance_millis(kLifetimeMs - 1);
    f.resend_now();
    f.engine->expire_outbox_lifetimes();
  }
  // This step is 240,000 - 179,997 - 1 = 60,002 ms, longer than a lifetime. The resend must
  // therefore come before the expiry call, or the last-send rule would remove the entry at 239,999
  // ms.
  f.clock->advance_millis(kLifetimeMs * 4 - (kLifetimeMs - 1) * 3 - 1);
  f.resend_now();
  f.engine->expire_outbox_lifetimes();
  EXPECT_NE(f.engine->outbox().find(f.dm), nullptr);
  // The last send is now 1 ms old, so only the first-send rule can remove the entry.
  f.clock->advance_millis(1);
  f.engine->expire_outbox_lifetimes();
  EXPECT_EQ(f.engine->outbox().find(f.dm), nullptr);
}

TEST(OutboxLifetime, VeryLongLifetimeSkipsTheFirstSendRule) {
  // Four times 2^61 is 2^63, one more than a signed 64-bit integer can hold.
  LifetimeFixture f(std::uint64_t{1} << 61);
  f.engine->ack_manager().acknowledge(f.dm);
  f.clock->advance_secs(400LL * 24 * 3600);
  f.engine->expire_outbox_lifetimes();
  EXPECT_NE(f.engine->outbox().find(f.dm), nullptr);
}

TEST(OutboxLifetime, RelayPushedMessageIsDroppedSilentlyAfterAWeek) {
  // A lifetime of 30 days keeps the ordinary rules out of a one-week case. The 64-bit first factor
  // matters, since 2,592,000,000 ms does not fit in a 32-bit int.
  LifetimeFixture f(std::uint64_t{30} * 24 * 3600 * 1000);
  ASSERT_TRUE(f.engine->handle_host_send_failure(f.dm.to_string(), "relay_pushed", TransportType::Internet));
  ASSERT_TRUE(f.engine->ack_manager().track(f.dm, 1'000'000'000).has_value()) << "awaited all the same";
  f.events->clear();
  platform::log::ScopedCapture capture;
  // The window is 7 × 24 × 3600 = 604,800 s, and reaching it is enough. The acknowledgement wait
  // set up above does not hold the entry back.
  f.clock->advance_secs(604'800 - 1);
  f.engine->expire_outbox_lifetimes();
  EXPECT_NE(f.engine->outbox().find(f.dm), nullptr);
  f.clock->advance_secs(1);
  f.engine->expire_outbox_lifetimes();
  EXPECT_EQ(f.engine->outbox().find(f.dm), nullptr);
  EXPECT_EQ(f.count("protocol.message.failed"), 0U);
  EXPECT_EQ(count_logs(capture.sink(), "Relay-pushed DM reached its redelivery window; dropping it silently"), 1U);
  EXPECT_TRUE(f.engine->parked_peers().empty()) << "bob has nothing left in the outbox";
}

TEST(OutboxLifetime, ExpiredConnectionRequestIsReportedWithinHalfAnHour) {
  // The half hour is inclusive: a request expiring at 1800 s is reported, one at 1801 s is not.
  for (const std::uint64_t lifetime_secs : {1800U, 1801U}) {
    SCOPED_TRACE(lifetime_secs);
    LifetimeFixture f(lifetime_secs * 1000);
    const platform::codec::Uuid request =
        *f.engine->send_connection_request("carol", "Alice", std::nullopt, std::nullopt);
    // Only the request's wait ends here; the message to bob is still awaited and stays out of the
    // result.
    f.engine->ack_manager().acknowledge(request);
    f.events->clear();
    f.clock->advance_secs(lifetime_secs);
    f.engine->expire_outbox_lifetimes();
    EXPECT_EQ(f.engine->outbox().find(request), nullptr);
    EXPECT_EQ(f.count("protocol.connection.request_undeliverable"), lifetime_secs <= 1800 ? 1U : 0U);
    EXPECT_EQ(f.engine->sent_connection_requests().find(request.to_string()), nullptr) << "record removed either way";
    if (lifetime_secs <= 1800) {
      EXPECT_EQ(f.first<E::ConnectionRequestUndeliverable>()->reason, "outbox_lifetime_exceeded");
    }
  }
}

TEST(OutboxLifetime, ChunksExpireOnlyByTheirLastSendAndSilently) {
  LifetimeFixture f;
  core::Message chunk = *f.engine->build_control_message("bob", "chunk", std::nullopt, std::nullopt, std::nullopt);
  // The type has to be set before the upsert, as it decides that the entry is kept and looked up
  // as a chunk.
  chunk.content_type = core::ContentType::FileChunk;
  f.engine->outbox_upsert(chunk, TransportType::Internet, 1);
  f.clock->advance_millis(kLifetimeMs - 1);
  f.engine->expire_outbox_lifetimes();
  EXPECT_NE(f.engine->outbox().find_chunk(chunk.id), nullptr);
  f.clock->advance_millis(1);
  f.engine->expire_outbox_lifetimes();
  EXPECT_EQ(f.engine->outbox().find_chunk(chunk.id), nullptr);
  // The fixture's message is just as old by now, but its wait was never ended, so it adds no
  // failure of its own.
  EXPECT_EQ(f.count("protocol.message.failed"), 0U);
}

}  // namespace
}  // namespace velkor::engine
