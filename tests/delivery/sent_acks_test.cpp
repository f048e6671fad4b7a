#include "delivery/sent_acks.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::delivery {
namespace {

using protocol::TransportType;

AckedFrom acked(std::string ack_for, std::string recipient = "bob") {
  return AckedFrom{.recipient = std::move(recipient), .ack_for = std::move(ack_for), .hop_count = 0,
                   .inbound = TransportType::Ble};
}

AckIdentity identity(std::uint8_t n) {
  AckIdentity made;
  made.id.bytes.fill(n);
  made.timestamp = n;
  return made;
}

// An acknowledgement built from other inputs is another frame: none of
// them finds the one remembered, and remembering it replaces that one.
TEST(SentAcks, OnlyTheSameInputsFindTheFrameSentBefore) {
  AckedFrom other_recipient = acked("m1", "carol");
  AckedFrom other_hops = acked("m1");
  other_hops.hop_count = 1;
  AckedFrom other_link = acked("m1");
  other_link.inbound = TransportType::WifiDirect;
  for (const AckedFrom& other : {other_recipient, other_hops, other_link, acked("m2")}) {
    SentAcks sent;
    EXPECT_FALSE(sent.find(acked("m1")));
    sent.remember(acked("m1"), identity(1));
    const std::optional<AckIdentity> found = sent.find(acked("m1"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, identity(1).id);
    EXPECT_EQ(found->timestamp, 1);
    EXPECT_FALSE(sent.find(other));
    if (other.ack_for != "m1") continue;
    sent.remember(other, identity(2));
    EXPECT_FALSE(sent.find(acked("m1")));
    EXPECT_EQ(sent.find(other)->id, identity(2).id);
    EXPECT_EQ(sent.size(), 1U);
  }
}

// Full, the message remembered first goes, also when one remembered after
// it was replaced meanwhile; one under the bound keeps them all.
TEST(SentAcks, AFullTableForgetsTheFirstRemembered) {
  SentAcks sent;
  for (std::size_t i = 0; i < kMaxSentAcks; ++i) sent.remember(acked("m" + std::to_string(i)), identity(1));
  EXPECT_EQ(sent.size(), kMaxSentAcks);
  EXPECT_TRUE(sent.find(acked("m0")));
  sent.remember(acked("m1"), identity(2));
  EXPECT_EQ(sent.size(), kMaxSentAcks);
  EXPECT_TRUE(sent.find(acked("m0")));

  sent.remember(acked("new"), identity(3));
  EXPECT_EQ(sent.size(), kMaxSentAcks);
  EXPECT_FALSE(sent.find(acked("m0")));
  EXPECT_EQ(sent.find(acked("m1"))->id, identity(2).id);
  EXPECT_TRUE(sent.find(acked("new")));
  sent.remember(acked("newer"), identity(4));
  EXPECT_FALSE(sent.find(acked("m1")));
  EXPECT_TRUE(sent.find(acked("m2")));
}

}  // namespace
}  // namespace velkor::delivery
