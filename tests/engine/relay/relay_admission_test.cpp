// Relay admission behind the receive core: what is queued, as which copy,
// when it falls due, and every refusal with its counter and log line.
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "relay_fixture.h"
#include "reliability/custody/custody_entry.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::neighbor_names;
using testing::relayed_frame;
using testing::RelayFixture;
using testing::valid_config;

// The "Not forwarding" reasons logged, in order.
std::vector<std::string> refusal_reasons(const platform::log::CaptureSink& sink) {
  std::vector<std::string> reasons;
  for (const platform::log::Record& r : sink.records()) {
    if (r.message != "Not forwarding") continue;
    for (const platform::log::Field& f : r.fields) {
      if (f.name == "reason") reasons.push_back(f.value);
    }
  }
  return reasons;
}

TEST(RelayAdmission, QueuesACopyOneHopFurtherWithoutTheCustodyRequest) {
  platform::log::ScopedCapture capture;
  RelayFixture f;
  core::Message frame = relayed_frame("bob", "carol", 2);
  frame.hop_count = 3;
  frame.metadata["__custody"] = "data";
  frame.metadata["kept"] = "yes";
  const platform::time::Instant arrived = f.now();
  f.receive(frame);

  ASSERT_EQ(f.relay().forward_queue.size(), 1U);
  const reliability::QueuedRelayFrame& queued = f.relay().forward_queue.front();
  EXPECT_EQ(queued.message.id, frame.id);
  EXPECT_EQ(queued.message.ttl, 1);
  EXPECT_EQ(queued.message.hop_count, 4);
  EXPECT_FALSE(queued.message.metadata.contains("__custody"));
  EXPECT_EQ(queued.message.metadata.at("kept"), "yes");
  EXPECT_EQ(queued.custody_class, std::optional<std::string>("data"));
  EXPECT_EQ(queued.arrival_peer, std::optional<std::string>("bob"));
  EXPECT_TRUE(queued.holders.empty());
  EXPECT_FALSE(queued.redelivery_neighbor.has_value());
  // One neighbour, full battery: 20 ms plus a jitter below 180 ms.
  const std::uint64_t hold_ms = queued.due_at.millis_since(arrived);
  EXPECT_GE(hold_ms, 20U);
  EXPECT_LT(hold_ms, 200U);
  EXPECT_EQ(f.counters().frames_queued, 1U);
  EXPECT_TRUE(f.relay().seen.seen_recently(reliability::SeenKey::of(frame)));
  EXPECT_EQ(count_logs(capture.sink(), "Queued frame for forwarding"), 1U);
  // Nothing for this node: neither delivered nor acknowledged.
  EXPECT_TRUE(f.ble->sent.empty());
  EXPECT_EQ(f.count("protocol.message.received"), 0U);
}

// With six neighbours the cap is 5: TTL 8 is counted as clamped and queued
// as 4, and the hold-back window is twice as wide.
TEST(RelayAdmission, DenseNeighbourhoodClampsTheTtl) {
  RelayFixture five(valid_config(), neighbor_names(5));
  five.receive(relayed_frame("n0", "carol", 8));
  EXPECT_EQ(five.relay().forward_queue.front().message.ttl, 7);
  EXPECT_EQ(five.counters().ttl_clamped, 0U);

  RelayFixture six(valid_config(), neighbor_names(6));
  std::uint64_t longest = 0;
  for (int i = 0; i < 60; ++i) {
    const platform::time::Instant arrived = six.now();
    six.receive(relayed_frame("n" + std::to_string(i % 6), "carol", 8));
    const reliability::QueuedRelayFrame& queued = six.relay().forward_queue.back();
    EXPECT_EQ(queued.message.ttl, 4);
    const std::uint64_t hold_ms = queued.due_at.millis_since(arrived);
    EXPECT_GE(hold_ms, 20U);
    EXPECT_LT(hold_ms, 380U);
    longest = std::max(longest, hold_ms);
  }
  EXPECT_GT(longest, 200U);
  EXPECT_EQ(six.counters().ttl_clamped, 60U);
}

TEST(RelayAdmission, HopAndTtlLimitsTable) {
  struct Case {
    const char* name;
    std::uint8_t ttl;
    std::uint8_t hop_count;
    bool queued;
  };
  const Case cases[] = {
      {"ttl 2 goes on with 1", 2, 0, true},
      {"ttl 1 has no hop left", 1, 0, false},
      {"ttl 0 neither", 0, 0, false},
      {"hop count 15 is the last allowed", 8, 15, true},
      {"hop count 16 is refused", 8, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::ScopedCapture capture;
    RelayFixture f;
    core::Message frame = relayed_frame("bob", "carol", c.ttl);
    frame.hop_count = c.hop_count;
    f.receive(frame);
    EXPECT_EQ(f.relay().forward_queue.size(), c.queued ? 1U : 0U);
    EXPECT_EQ(f.counters().hop_limit_reached, c.queued ? 0U : 1U);
    EXPECT_EQ(refusal_reasons(capture.sink()),
              c.queued ? std::vector<std::string>{} : std::vector<std::string>{"HopLimitReached"});
    // A refused frame is not marked seen: a later copy is judged afresh.
    EXPECT_EQ(f.relay().seen.seen_recently(reliability::SeenKey::of(frame)), c.queued);
  }
}

// The sixteenth frame from one neighbour at one instant is refused; the
// peer bucket is the neighbour's that handed it over, not the sender's.
TEST(RelayAdmission, SixteenthFrameFromOnePeerAtOneInstantIsRateLimited) {
  platform::log::ScopedCapture capture;
  RelayFixture f;
  for (int i = 0; i < 16; ++i) f.receive(relayed_frame("dave" + std::to_string(i), "carol", 8, "bob"));
  EXPECT_EQ(f.relay().forward_queue.size(), 15U);
  EXPECT_EQ(f.counters().peer_rate_limited, 1U);
  EXPECT_EQ(refusal_reasons(capture.sink()), std::vector<std::string>{"PeerRateLimited"});
  f.receive(relayed_frame("dave", "carol", 8, "erin"));
  EXPECT_EQ(f.relay().forward_queue.size(), 16U);
}

// A copy of a queued frame narrows it (its neighbour holds it already,
// recorded once); a copy of a frame no longer queued is dropped silently.
TEST(RelayAdmission, DuplicatesNarrowTheQueuedFrameOrAreDroppedSilently) {
  platform::log::ScopedCapture capture;
  RelayFixture f(valid_config(), {"bob", "dave"});
  const core::Message frame = relayed_frame("bob", "carol");
  f.receive(frame);
  core::Message again = frame;
  f.receive(again);  // from bob, the from-peer: nothing to add
  again.transport_peer_id = "dave";
  f.receive(again);
  f.receive(again);
  ASSERT_EQ(f.relay().forward_queue.size(), 1U);
  EXPECT_EQ(f.relay().forward_queue.front().holders, std::vector<std::string>{"dave"});
  EXPECT_EQ(f.counters().already_seen, 3U);
  EXPECT_EQ(refusal_reasons(capture.sink()), (std::vector<std::string>(3, "NarrowedByDuplicate")));

  f.relay().forward_queue.clear();
  f.receive(again);
  EXPECT_EQ(f.counters().already_seen, 4U);
  EXPECT_EQ(refusal_reasons(capture.sink()).size(), 3U);
  EXPECT_TRUE(f.relay().forward_queue.empty());
}

TEST(RelayAdmission, FullQueueTakesOnlyAHigherPriorityFrame) {
  EngineConfig config = valid_config();
  config.protocol.mesh_relay.queue_capacity = 2;
  platform::log::ScopedCapture capture;
  RelayFixture f(config);
  for (int i = 0; i < 3; ++i) f.receive(relayed_frame("bob", "carol"));
  EXPECT_EQ(f.relay().forward_queue.size(), 2U);
  EXPECT_EQ(f.counters().queue_full, 1U);
  EXPECT_EQ(refusal_reasons(capture.sink()), std::vector<std::string>{"QueueFull"});
  core::Message urgent = relayed_frame("bob", "carol");
  urgent.priority = core::MessagePriority::High;
  f.receive(urgent);
  EXPECT_EQ(f.relay().forward_queue.size(), 2U);
  EXPECT_EQ(f.relay().forward_queue.back().message.id, urgent.id);
  EXPECT_EQ(f.relay().queue_evictions, 1U);
}

TEST(RelayAdmission, RelayingOffOrALowBatteryRefusesWithItsOwnLine) {
  struct Case {
    const char* name;
    bool enabled;
    RelayPriority priority;
    std::optional<std::uint8_t> battery;
    const char* line;
  };
  const Case cases[] = {
      {"disabled", false, RelayPriority::Normal, std::nullopt, "Not forwarding: relaying is disabled on this device"},
      {"priority Disabled", true, RelayPriority::Disabled, std::nullopt,
       "Not forwarding: relaying is disabled on this device"},
      {"under the floor", true, RelayPriority::Normal, 29,
       "Not forwarding: battery is below the level for carrying traffic"},
      {"at the floor", true, RelayPriority::Normal, 30, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = valid_config();
    config.protocol.relay.relaying_enabled = c.enabled;
    config.protocol.relay.priority = c.priority;
    platform::log::ScopedCapture capture;
    RelayFixture f(config);
    if (c.battery) f.engine->set_battery_state(*c.battery, false);
    f.receive(relayed_frame("bob", "carol"));
    EXPECT_EQ(f.relay().forward_queue.size(), c.line ? 0U : 1U);
    if (c.line) {
      EXPECT_EQ(count_logs(capture.sink(), c.line), 1U);
    }
    EXPECT_TRUE(refusal_reasons(capture.sink()).empty());
  }
}

// Forgetting a neighbour's link state also drops its admission bucket.
TEST(RelayAdmission, ForgettingAPeerDropsItsBucket) {
  RelayFixture f;
  f.receive(relayed_frame("bob", "carol"));
  ASSERT_TRUE(f.relay().peer_buckets.contains("bob"));
  f.engine->forget_peer_link_state("bob");
  EXPECT_FALSE(f.relay().peer_buckets.contains("bob"));
}

}  // namespace
}  // namespace velkor::engine
