/*
 * Tests the queue that holds acknowledgement frames for which no route was found yet. A frame is
 * identified by its recipient and the message it acknowledges; queueing the same pair again
 * replaces the held one. The queue is bounded, and its order decides which frame is dropped when
 * it is full.
 */
#include "delivery/unrouted_acks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log/log.h"

namespace velkor::delivery {
namespace {

using platform::time::Instant;
using protocol::TransportType;

core::Message ack_frame(std::string recipient, std::optional<std::string> ack_for, std::string marker = "") {
  core::Message frame;
  frame.recipient = std::move(recipient);
  frame.app_id = std::move(marker);  // tells replaced frames apart
  // Without ack_for the key is left out entirely, which gives the bare acknowledgement its own
  // identity per recipient.
  if (ack_for) frame.metadata.emplace(std::string(protocol::kAckForKey), *ack_for);
  return frame;
}

TEST(UnroutedAcks, OneFramePerRecipientAndAcknowledgedMessage) {
  UnroutedAcks acks;
  acks.queue(ack_frame("bob", "m1", "first"), TransportType::Ble, Instant{1});
  acks.queue(ack_frame("carol", "m1"), TransportType::Ble, Instant{2});
  acks.queue(ack_frame("bob", std::nullopt), TransportType::Ble, Instant{3});
  acks.queue(ack_frame("bob", "m1", "second"), TransportType::WifiDirect, Instant{4});
  acks.queue(ack_frame("bob", std::nullopt, "bare"), TransportType::Ble, Instant{5});
  // Five frames leave three. A replacement moves to the back, so the order is carol, bob's second
  // m1, then bob's bare frame.
  ASSERT_EQ(acks.size(), 3U);
  EXPECT_EQ(acks.held()[0].frame.recipient, "carol");
  EXPECT_EQ(acks.held()[1].frame.app_id, "second");
  EXPECT_EQ(acks.held()[1].inbound, TransportType::WifiDirect);
  EXPECT_EQ(acks.held()[2].frame.app_id, "bare");
  EXPECT_EQ(acks.held()[2].queued_at, Instant{5});
}

TEST(UnroutedAcks, AFullQueueDropsTheOldestWithAWarning) {
  // The capture has to exist before the queue is filled, or an early warning would go unseen.
  platform::log::ScopedCapture capture;
  UnroutedAcks acks;
  for (std::size_t n = 0; n < kMaxUnroutedAcks; ++n) {
    acks.queue(ack_frame("bob", "m" + std::to_string(n)), TransportType::Ble, Instant{n});
  }
  EXPECT_TRUE(capture.sink().records().empty());
  acks.queue(ack_frame("bob", "new"), TransportType::Ble, Instant{kMaxUnroutedAcks});
  EXPECT_EQ(acks.size(), kMaxUnroutedAcks);
  EXPECT_EQ(acks.held().front().frame.metadata.at("ack_for"), "m1");
  EXPECT_EQ(acks.held().back().frame.metadata.at("ack_for"), "new");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "Unrouted acknowledgement queue full; dropped the oldest");
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);

  // Replacing a held frame makes room: nothing more is dropped.
  acks.queue(ack_frame("bob", "m7"), TransportType::Ble, Instant{9999});
  // m7 is still held, since m0 alone was dropped, so the old m7 goes and the size stays at the
  // bound.
  EXPECT_EQ(acks.size(), kMaxUnroutedAcks);
  EXPECT_EQ(capture.sink().records().size(), 1U);
  EXPECT_EQ(acks.take_all().size(), kMaxUnroutedAcks);
  EXPECT_EQ(acks.size(), 0U);
}

}  // namespace
}  // namespace velkor::delivery
