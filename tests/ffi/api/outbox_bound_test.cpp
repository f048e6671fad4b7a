// How many texts may wait for a peer that is away: the outbox keeps 500
// for all recipients together, and one more gives up the one queued least
// recently with "message_failed" "Outbox capacity exceeded".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_mesh.h"

namespace velkor::ffi {
namespace {

using testing::count_mentioning;
using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;

constexpr std::size_t kOutboxBound = 500;

// "text-007": no text is a prefix of another.
std::string text_number(std::size_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "text-%03zu", n);
  return text;
}

TEST(OutboxBound, FiveHundredTextsWaitForAnAbsentPeerAndTheOldestGivesWayToTheNext) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& bob = mesh.add_node("bob", kBleOnly);
  std::vector<std::string> ids;
  const auto send = [&](std::size_t n) {
    mesh.clock().advance_millis(1);
    auto sent = alice.api->send_message(bob.user_id, text_number(n), core::MessagePriority::Medium, std::nullopt);
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    ids.push_back(*sent);
  };
  for (std::size_t n = 0; n < kOutboxBound; ++n) send(n);
  EXPECT_TRUE(alice.events_of("message_failed").empty());

  send(kOutboxBound);
  const std::vector<std::string> failed = alice.events_of("message_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(mentions(failed, ids.front())) << failed[0];
  EXPECT_TRUE(mentions(failed, "Outbox capacity exceeded")) << failed[0];

  // Bob comes back and receives the 500 kept, the oldest not among them.
  mesh.link_ble(alice.user_id, bob.user_id);
  for (int second = 0; second < 60 && bob.events_of("message_received").size() < kOutboxBound; ++second) {
    mesh.settle();
    mesh.clock().advance_secs(1);
    ASSERT_TRUE(alice.api->process().has_value());
    ASSERT_TRUE(bob.api->process().has_value());
  }
  mesh.settle();
  const std::vector<std::string> received = bob.events_of("message_received");
  EXPECT_EQ(received.size(), kOutboxBound);
  EXPECT_FALSE(mentions(received, text_number(0)));
  EXPECT_EQ(count_mentioning(received, text_number(kOutboxBound)), 1U);
  EXPECT_EQ(alice.events_of("message_delivered").size(), kOutboxBound);
  EXPECT_EQ(alice.events_of("message_failed").size(), 1U);
}

}  // namespace
}  // namespace velkor::ffi
