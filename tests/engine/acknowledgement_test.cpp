/*
 * Checks where the acknowledgement for a received message goes and what it carries. The link the
 * message came in on is used first, then a neighbour in the mesh, and if nothing takes the frame
 * it is held for later. Building it counts as success in all three cases, so the tests look at the
 * fake links and the held list to tell them apart.
 */
#include <gtest/gtest.h>

#include <string>

#include "delivery/unrouted_acks.h"
#include "outbound_fixture.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;

core::Message received_from(std::string sender, std::uint8_t hop_count) {
  core::Message m = core::Message::build(core::Message::builder(std::move(sender), "alice", "chat").content("hi"));
  m.hop_count = hop_count;
  return m;
}

TEST(AcknowledgementFrame, CarriesTheAcknowledgedMessageAndGoesBackOverTheInboundLink) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble, {"bob"});
  auto internet = f.add_link(TransportType::Internet);
  f.start();
  const core::Message received = received_from("bob", 3);
  ASSERT_TRUE(f.engine->build_ack_message(received, TransportType::Ble).has_value());
  ASSERT_EQ(ble->sent.size(), 1U);
  EXPECT_TRUE(internet->sent.empty());
  const core::Message& frame = ble->sent[0];
  EXPECT_EQ(frame.recipient, "bob");
  EXPECT_EQ(frame.sender, "alice");
  EXPECT_EQ(frame.content, "");
  EXPECT_EQ(frame.priority, core::MessagePriority::Low);
  // An acknowledgement must not ask for one itself, or two peers would answer each other without
  // end.
  EXPECT_FALSE(frame.requires_ack);
  // The frame starts its own journey at zero hops, while the 3 hops of the received message travel
  // in the metadata.
  EXPECT_EQ(frame.hop_count, 0);
  EXPECT_EQ(frame.lamport_clock, 0U);
  EXPECT_EQ(frame.ttl, 8);
  EXPECT_EQ(frame.metadata.at("ack_for"), received.id.to_string());
  EXPECT_EQ(frame.metadata.at("ack_hop_count"), "3");
  EXPECT_EQ(frame.metadata.at("ack_transport"), "ble");
  EXPECT_EQ(count_logs(capture.sink(), "Inbound transport cannot answer this sender; looking for another route"), 0U);
  // Acknowledging does not advance the engine's Lamport clock.
  EXPECT_EQ(f.engine->lamport_clock(), 0U);
}

// Nothing can reach the sender: a neighbour carries the frame and no link
// is asked.
TEST(AcknowledgementFrame, AnUnreachableSenderIsServedByTheMesh) {
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble, {"carol"});
  f.start();
  // The message is said to have come over the Internet, where no link exists, and the BLE link
  // only reaches carol. She is therefore handed the frame as a relay.
  ASSERT_TRUE(f.engine->build_ack_message(received_from("bob", 0), TransportType::Internet).has_value());
  EXPECT_EQ(ble->sent_to_peer.size(), 1U);
  EXPECT_TRUE(ble->sent.empty());
  EXPECT_EQ(f.engine->unrouted_acks().size(), 0U);
}

TEST(AcknowledgementFrame, WithoutAnyRouteTheFrameIsHeldOncePerMessage) {
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble);
  ble->refuse_sends = true;
  f.start();
  const core::Message received = received_from("bob", 1);
  ASSERT_TRUE(f.engine->build_ack_message(received, TransportType::Ble).has_value());
  // The second call stands for a repeated delivery of the same message. It must not add another
  // held frame, or each duplicate would make the list grow.
  ASSERT_TRUE(f.engine->build_ack_message(received, TransportType::Ble).has_value());
  ASSERT_EQ(f.engine->unrouted_acks().size(), 1U);
  EXPECT_EQ(f.engine->unrouted_acks().held().front().inbound, TransportType::Ble);
  EXPECT_EQ(f.engine->unrouted_acks().held().front().frame.metadata.at("ack_for"), received.id.to_string());
}

}  // namespace
}  // namespace velkor::engine
